// A rehearsed rollout: each box's outcome against the server's own decisions, the truth file,
// and the draws of the boxes' fates.
#include <gtest/gtest.h>

#include <sstream>

#include "support/box_driver.h"
#include "tools/box/rollout.h"

namespace velmorin::tools {
namespace {

std::string truth_csv(std::span<const BoxSession> boxes, const BoxAddresses& addresses) {
  std::ostringstream out;
  write_truth_csv(out, boxes, addresses);
  return out.str();
}

using namespace ::velmorin::testing;
using namespace std::chrono_literals;

// A server whose rollout plan holds the box back (its wave is not open, or the image halted):
// every control request is answered "none", whatever the table would offer.
std::vector<std::vector<uint8_t>> holding_back(int, std::vector<uint8_t> reply) {
  if (decode_control_reply(reply)) {
    const auto none = encode_control_reply(kNoUpgradeAnswer);
    reply.assign(none.begin(), none.end());
  }
  return {std::move(reply)};
}

TEST(Rollout, EachBoxEndsWithItsOutcomeAndTheTruthFileTellsIt) {
  struct Case {
    std::string name;
    uint32_t hardware;
    uint16_t version;
    BoxFate fate;
    uint16_t registered_version;
    bool held_back;  // the server's plan answers "none" to every control request
    Outcome outcome;
    std::string truth_row;  // after the address and before the name; times from the test clock
    std::string image;      // the truth's last column
  };
  // Keyed in 5 ms after the start; each reply takes 1 ms; a download of 2 blocks ends after 4
  // replies; the box asks again 20 ms later.
  const std::vector<Case> cases{
      {"flashed and confirmed", 0x201, 0x0202, BoxFate::flashes, 0x0203, false, Outcome::upgraded,
       "0x201,0x1000,2.2,2.3,0,upgraded,0.005,0.009,0.029", "code.zup"},
      {"a failed flash is offered the image again", 0x201, 0x0202, BoxFate::flash_fails, 0x0203,
       false, Outcome::flash_failed, "0x201,0x1000,2.2,2.2,0,flash failed,0.005,0.009,0.029",
       "code.zup"},
      {"gone after the download", 0x201, 0x0202, BoxFate::vanishes, 0x0203, false,
       Outcome::vanished, "0x201,0x1000,2.2,,0,vanished,0.005,0.009,", "code.zup"},
      {"on the new version already", 0x201, 0x0203, BoxFate::flashes, 0x0203, false,
       Outcome::already_current, "0x201,0x1000,2.3,2.3,0,already current,0.005,,", ""},
      {"on a later version", 0x201, 0x0204, BoxFate::flashes, 0x0203, false,
       Outcome::already_current, "0x201,0x1000,2.4,2.4,0,already current,0.005,,", ""},
      {"a hardware the image is not for", 0x301, 0x0202, BoxFate::flashes, 0x0203, false,
       Outcome::nothing_offered, "0x301,0x1000,2.2,2.2,0,nothing offered,0.005,,", ""},
      {"a server that offers the image whatever the version", 0x201, 0x0202, BoxFate::flashes,
       0xffff, false, Outcome::not_confirmed,
       "0x201,0x1000,2.2,2.3,0,not confirmed,0.005,0.009,0.029", "code.zup"},
      // A box the plan answers "none" is held back only where the image would be offered.
      {"a plan's \"none\" to a box the image would upgrade", 0x201, 0x0202, BoxFate::flashes,
       0x0203, true, Outcome::held_back, "0x201,0x1000,2.2,2.2,0,held back,0.005,,", ""},
      {"a plan's \"none\" to a box drawn to vanish", 0x201, 0x0202, BoxFate::vanishes, 0x0203, true,
       Outcome::held_back, "0x201,0x1000,2.2,2.2,0,held back,0.005,,", ""},
      {"a plan's \"none\" to a box on the new version", 0x201, 0x0203, BoxFate::flashes, 0x0203,
       true, Outcome::already_current, "0x201,0x1000,2.3,2.3,0,already current,0.005,,", ""},
      {"a plan's \"none\" to a box the image is not for", 0x301, 0x0202, BoxFate::flashes, 0x0203,
       true, Outcome::nothing_offered, "0x301,0x1000,2.2,2.2,0,nothing offered,0.005,,", ""},
  };
  const std::vector<uint8_t> file = image_file(kBlockBytes + 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLogic server(file, "127.0.0.1", c.registered_version);
    // The new version is the image's.
    FleetPlan plan = fleet_plan();
    plan.keep_body = false;
    plan.reboot = 20ms;
    plan.images = {fleet_image(file)};
    tools::Fleet fleet(plan);
    BoxIdentitySpec box = box_running(c.version);
    box.hardware = c.hardware;
    std::vector<BoxSession> boxes;
    boxes.emplace_back(fleet, box, RolloutPlan{5ms, c.fate});
    drive(boxes.front(), server, c.held_back ? holding_back : kFaithful);
    ASSERT_TRUE(boxes.front().finished());
    EXPECT_EQ(boxes.front().outcome(), c.outcome) << boxes.front().failure_text();
    // The report counts the box; of these outcomes only "not confirmed" falls short of the
    // plan and fails the run.
    const RolloutSummary summary = summarize_rollout(boxes, fleet, 0);
    EXPECT_EQ(summary.outcomes.at(c.outcome), 1);
    EXPECT_EQ(summary.as_planned(), c.outcome != Outcome::not_confirmed);
    EXPECT_TRUE(boxes.front().body().empty());  // checked as it came, not held
    const std::string row = c.truth_row + "," + kBoxName + "," + c.image + "\n";
    EXPECT_EQ(truth_csv(boxes, BoxAddresses{0x7f010001}),
              std::string(kTruthHeader) + "127.1.0.1," + row);
    EXPECT_EQ(truth_csv(boxes, BoxAddresses{}).substr(std::string(kTruthHeader).size()), "," + row);
  }
}

// With --ask-again a box the server holds back asks again after the wait, with the same request,
// until it is offered the image (and goes on as any box does) or its attempts are used up; a box
// that "none" leaves no reason to ask again ends at once.
TEST(Rollout, AHeldBackBoxAsksAgainUntilOfferedOrOutOfAttempts) {
  struct Case {
    std::string name;
    uint16_t version;
    AskAgain ask_again;
    int nones;  // the server answers the first control requests "none", then as its table says
    Outcome outcome;
    uint64_t requests;  // control, length and block requests, each counted once
    Clock::duration run_time;
    std::string truth_row;  // after the address and before the name
  };
  // Keyed in 5 ms after the start; each reply takes 1 ms, so each "none" comes 1 ms after its
  // request and the box asks again 50 ms later; a download of 2 blocks ends 4 ms after its
  // offer; the box comes back 20 ms after that.
  const std::vector<Case> cases{
      {"without the option the first \"none\" ends it",
       0x0202,
       {},
       1,
       Outcome::held_back,
       1,
       6ms,
       "0x201,0x1000,2.2,2.2,0,held back,0.005,,"},
      {"offered on the third request",
       0x0202,
       {50ms, 3},
       2,
       Outcome::upgraded,
       7,
       132ms,
       "0x201,0x1000,2.2,2.3,0,upgraded,0.005,0.111,0.131"},
      {"offered on the last attempt",
       0x0202,
       {50ms, 3},
       3,
       Outcome::upgraded,
       8,
       183ms,
       "0x201,0x1000,2.2,2.3,0,upgraded,0.005,0.162,0.182"},
      {"the attempts used up",
       0x0202,
       {50ms, 3},
       4,
       Outcome::held_back,
       4,
       159ms,
       "0x201,0x1000,2.2,2.2,0,held back,0.005,,"},
      {"a box already current does not ask again",
       0x0203,
       {50ms, 3},
       1,
       Outcome::already_current,
       1,
       6ms,
       "0x201,0x1000,2.3,2.3,0,already current,0.005,,"},
  };
  const std::vector<uint8_t> file = image_file(kBlockBytes + 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLogic server(file);
    FleetPlan plan = fleet_plan();
    plan.reboot = 20ms;
    plan.ask_again = c.ask_again;
    plan.images = {fleet_image(file)};
    tools::Fleet fleet(plan);
    std::vector<BoxSession> boxes;
    boxes.emplace_back(fleet, box_running(c.version), RolloutPlan{5ms, BoxFate::flashes});
    int nones_left = c.nones;
    const Network holding_back_at_first = [&](int step, std::vector<uint8_t> reply) {
      if (nones_left > 0 && decode_control_reply(reply)) {
        --nones_left;
        return holding_back(step, std::move(reply));
      }
      return faithful(step, std::move(reply));
    };
    drive(boxes.front(), server, holding_back_at_first);
    ASSERT_TRUE(boxes.front().finished());
    EXPECT_EQ(boxes.front().outcome(), c.outcome) << boxes.front().failure_text();
    EXPECT_EQ(fleet.counters().requests, c.requests);
    EXPECT_EQ(fleet.counters().retries, 0u);
    EXPECT_EQ(boxes.front().run_time(), c.run_time);
    EXPECT_EQ(truth_csv(boxes, BoxAddresses{}).substr(std::string(kTruthHeader).size()),
              "," + c.truth_row + "," + kBoxName + "," +
                  (c.outcome == Outcome::upgraded ? "code.zup" : "") + "\n");
  }
}

TEST(Rollout, AskAgainTakesAWaitInSecondsAndAtMostSoManyTimes) {
  struct Case {
    std::string text;
    std::optional<AskAgain> expected;
  };
  const std::vector<Case> cases{
      {"30", AskAgain{30s, kDefaultAsksAgain}},
      {"2.5,120", AskAgain{2500ms, 120}},
      {"0.001,1", AskAgain{1ms, 1}},
      {"86400,10000", AskAgain{86400s, 10000}},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"0.0009", std::nullopt},
      {"86401", std::nullopt},
      {"-5", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"1e3", std::nullopt},
      {" 30", std::nullopt},
      {"30,", std::nullopt},
      {"30,0", std::nullopt},
      {"30,10001", std::nullopt},
      {"30,5,6", std::nullopt},
      {",5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<AskAgain> parsed = parse_ask_again(c.text);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->wait, c.expected->wait);
    EXPECT_EQ(parsed->times, c.expected->times);
  }
}

// A name is the box's own text: one holding a comma or a quote is quoted, so that the truth
// keeps its columns.
TEST(Rollout, TheTruthQuotesANameThatHoldsACommaOrAQuote) {
  FleetPlan plan = fleet_plan();
  plan.names = {{0, 1, "a,\"b", false}};
  tools::Fleet fleet(plan);
  std::vector<BoxSession> boxes;
  boxes.emplace_back(fleet, box_running(0x0202), RolloutPlan{});
  EXPECT_EQ(truth_csv(boxes, BoxAddresses{}).substr(std::string(kTruthHeader).size()),
            ",0x201,0x1000,2.2,2.2,0,unfinished,,,,\"a,\"\"b\",\n");
}

TEST(Rollout, DrawsFollowTheSeedAndTheShares) {
  RolloutRates rates;
  rates.ramp_seconds = 10;
  rates.flash_failure_percent = 20;
  rates.vanish_percent = 10;
  rates.seed = 99;
  const std::vector<RolloutPlan> plans = draw_rollout(10000, rates);
  std::map<BoxFate, int> fates;
  for (const RolloutPlan& plan : plans) {
    ++fates[plan.fate];
    EXPECT_GE(plan.keyed_in, Clock::duration{});
    EXPECT_LT(plan.keyed_in, 10s);
  }
  // Shares within a few standard deviations of 10,000 draws.
  EXPECT_NEAR(fates[BoxFate::flash_fails], 2000, 200);
  EXPECT_NEAR(fates[BoxFate::vanishes], 1000, 150);
  const std::vector<RolloutPlan> again = draw_rollout(10000, rates);
  EXPECT_TRUE(std::equal(plans.begin(), plans.end(), again.begin(), [](auto& a, auto& b) {
    return a.keyed_in == b.keyed_in && a.fate == b.fate;
  }));
}

}  // namespace
}  // namespace velmorin::tools
