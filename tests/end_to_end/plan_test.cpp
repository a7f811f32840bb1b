// A rollout under a plan, rehearsed against the real server on 127.0.0.1: a bad image stops
// itself after its canary and stays stopped across restarts and a kill; a good one reaches every
// box through its waves, each wave opening only once its condition holds; a plan that does not
// parse is refused at start-up and at reload.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>

#include "common/text.h"
#include "image/image.h"
#include "protocol/rollout_plan.h"
#include "support/images.h"
#include "support/process.h"
#include "support/rehearsal.h"

namespace velmorin::testing {
namespace {

// The first two tests run the real server under a plan, send it a simulated fleet, and compare two
// accounts of the rollout: the truth file the boxes leave and the decision lines in the server's
// log. PlannedServer holds the directory and port steady across restarts. rehearse_fleet appends
// the truth file to the run's output, truth_of cuts it out again and outcomes_of counts it, while
// decisions_in turns log text into typed decisions. The last test sends no fleet and checks how a
// plan with a parse error is turned down.
constexpr const char* kWineBindsAnyAddress =
    "a Windows program under Wine cannot send from an address of its own";

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// The decisions the server logged, in order.
std::vector<PlanDecision> decisions_in(const std::string& log) {
  std::vector<PlanDecision> decisions;
  for (const std::string& line : split(log, '\n')) {
    // A line that is no plan decision parses to nothing and is passed over, so a whole log or
    // console text can be given.
    if (const auto decision = parse_plan_decision_line(line)) {
      decisions.push_back(decision->decision);
    }
  }
  return decisions;
}

// The outcomes of a truth file, counted.
std::map<std::string, int> outcomes_of(const std::string& truth_csv) {
  std::map<std::string, int> outcomes;
  // An outcome that no box had gets no key at all, so callers must check with count() before at(),
  // or compare whole maps.
  for (const TruthBox& box : read_truth(truth_csv)) ++outcomes[box.outcome];
  return outcomes;
}

// A server on a port of its own, so that a restart finds its log and its state again.
class PlannedServer {
 public:
  // The port is picked once and kept, and both files are written before start(), which names them
  // on the server's command line.
  PlannedServer(const TempDir& dir, const std::string& plan) : dir_(dir), port_(free_port()) {
    dir.write_file("code.zup", code_image(4 * kBlockBytes));
    dir.write_file("plan.txt", bytes_of(plan));
    start();
  }
  void start() {
    // On a restart the new server is built before the assignment destroys the old object, so the
    // old process must have exited by then or it would still hold the port.
    server_ = std::make_unique<ServerUnderTest>(
        dir_, std::vector<std::string>{"-quiet", "-d1", "-p" + std::to_string(port_),
                                       "--plan=plan.txt", "code.zup"});
  }
  // Ends the server with `signal` and starts it again.
  void restart(int signal) {
    server_->process().send_signal(signal);
    // Only the fact of an exit is checked, not its status, because SIGKILL leaves no orderly one.
    // A failed ASSERT returns from this function alone, leaving start() uncalled while the test
    // runs on.
    ASSERT_TRUE(server_->process().wait_for_exit(20s).has_value());
    start();
  }
  ServerUnderTest& server() { return *server_; }
  int port() const { return port_; }
  std::string image() const { return (dir_ / "code.zup").string(); }

 private:
  // Held by reference: the directory must outlive this object, so tests declare it first.
  const TempDir& dir_;
  int port_;
  std::unique_ptr<ServerUnderTest> server_;
};

// A rehearsal of `fleet` against the server, from `from` on.
Finished rehearse_fleet(const PlannedServer& planned, const std::string& fleet,
                        const std::string& from, std::vector<std::string> options) {
  TempDir box_dir;
  box_dir.write_file("fleet.txt", bytes_of(fleet));
  std::vector<std::string> arguments{"127.0.0.1:" + std::to_string(planned.port()),
                                     "--fleet",
                                     "fleet.txt",
                                     "--rollout",
                                     "--image",
                                     planned.image(),
                                     "--from",
                                     from,
                                     "--truth",
                                     "truth.csv",
                                     "--reboot",
                                     "0.5",
                                     "--vanish",
                                     "0"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  Finished run = run_to_exit(built_program("velmorin-box"), arguments, box_dir, 180s);
  // box_dir is local to this call, so the truth has to be copied into the result before returning.
  // The newline puts its header on a line of its own.
  run.out += "\n" + box_dir.read_file("truth.csv");
  return run;
}

// The truth starts at its header's first column. Without that header find() gives npos and
// substr() throws, so callers assert the exit status first.
std::string truth_of(const Finished& run) { return run.out.substr(run.out.find("address,")); }

TEST(RolloutPlan, ABadImageHaltsAfterItsCanaryAndStaysHaltedAcrossRestartsAndAKill) {
  if (programs_are_windows()) GTEST_SKIP() << kWineBindsAnyAddress;
  TempDir dir;
  PlannedServer planned(dir,
                        "# a canary of 20, halted at the third flash failure\n"
                        "image code.zup\n"
                        "wave 20\n"
                        "halt failed=3\n");
  ASSERT_TRUE(planned.server().ready()) << planned.server().console();
  const Finished rehearsal =
      rehearse_fleet(planned, "2000 hardware=0x201 type=0x1000 version=2.2\n", "127.3.0.1",
                     {"--ramp", "4", "--flash-failures", "50", "--seed", "5"});
  ASSERT_EQ(rehearsal.status, 0) << rehearsal.out << rehearsal.err;
  const std::map<std::string, int> outcomes = outcomes_of(truth_of(rehearsal));
  // at() throws for an outcome that never occurred, hence the count() guard here and below.
  const int took = outcomes.count("upgraded") ? outcomes.at("upgraded") : 0;
  const int failed = outcomes.count("flash failed") ? outcomes.at("flash failed") : 0;
  // Only the canary took the image; every other box kept its version, answered "none".
  EXPECT_LE(took + failed, 20);
  // The halt needs three failures, but boxes already under way may still fail after it, so more
  // are allowed.
  EXPECT_GE(failed, 3);
  // The three outcomes must account for the whole fleet: with 12 upgraded and 8 failed, 1980 are
  // held back.
  EXPECT_EQ(outcomes.at("held back"), 2000 - took - failed);

  // The decisions are read only once the halt is logged; an earlier look could miss it.
  ASSERT_TRUE(planned.server().wait_for_log("halted"));
  std::vector<PlanDecision> decisions = decisions_in(planned.server().log());
  // One decision from start-up and one for the halt. This must be an ASSERT, since both are
  // indexed below.
  ASSERT_EQ(decisions.size(), 2u) << planned.server().log();
  EXPECT_EQ(decisions[0].kind, PlanDecisionKind::in_force);
  EXPECT_FALSE(decisions[0].halted);
  EXPECT_EQ(decisions[1].kind, PlanDecisionKind::halted_failed);
  EXPECT_EQ(decisions[1].image, "code.zup");
  // Count and limit are both 3: the halt comes on reaching the limit, not on passing it.
  EXPECT_EQ(decisions[1].count, 3);
  EXPECT_EQ(decisions[1].limit, (Amount{3, false}));

  // The reader says so too, in its report and its metrics.
  const Finished report = run_to_exit(
      built_program("velmorin-logstat"),
      {"--json", "--metrics", "plan.prom", std::to_string(planned.port()) + ".log"}, dir);
  EXPECT_NE(report.out.find("\"halted\":true"), std::string::npos) << report.out;
  EXPECT_NE(dir.read_file("plan.prom").find("velmorin_plan_halted{"), std::string::npos);

  // Stopped, and killed: the image stays halted, and new boxes are held back.
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "stopped" : "killed");
    // The second pass kills the server that the first pass restarted, so the halt has to survive
    // both endings in turn.
    planned.restart(signal);
    ASSERT_TRUE(planned.server().ready()) << planned.server().console();
    const Finished later = rehearse_fleet(planned, "10 hardware=0x201 type=0x1000 version=2.2\n",
                                          signal == SIGTERM ? "127.4.0.1" : "127.5.0.1",
                                          {"--ramp", "0.5", "--seed", "6"});
    ASSERT_EQ(later.status, 0) << later.out << later.err;
    EXPECT_EQ(outcomes_of(truth_of(later)), (std::map<std::string, int>{{"held back", 10}}));
    decisions = decisions_in(planned.server().log());
    ASSERT_FALSE(decisions.empty());
    // The log may also hold decisions from earlier runs, so the last one is checked. It is again
    // in_force, but now halted, unlike at the first start.
    EXPECT_EQ(decisions.back().kind, PlanDecisionKind::in_force);
    EXPECT_TRUE(decisions.back().halted);
  }
}

TEST(RolloutPlan, AGoodImageReachesEveryBoxThroughItsWavesEachOpeningOnlyOnItsCondition) {
  if (programs_are_windows()) GTEST_SKIP() << kWineBindsAnyAddress;
  TempDir dir;
  PlannedServer planned(dir,
                        "image code.zup\n"
                        "wave 20\n"
                        "wave 30%\n"
                        "open upgraded=90% after=2s\n"
                        "halt failed=3\n");
  ASSERT_TRUE(planned.server().ready()) << planned.server().console();
  const Finished rehearsal = rehearse_fleet(
      planned, "300 hardware=0x201 type=0x1000 version=2.2\n", "127.6.0.1",
      {"--ramp", "2", "--flash-failures", "0", "--seed", "8", "--ask-again", "0.5,120"});
  ASSERT_EQ(rehearsal.status, 0) << rehearsal.out << rehearsal.err;
  EXPECT_EQ(outcomes_of(truth_of(rehearsal)), (std::map<std::string, int>{{"upgraded", 300}}))
      << rehearsal.out;

  const std::string log = planned.server().log_after_stop();
  std::vector<PlanDecision> opened;
  for (const PlanDecision& decision : decisions_in(log)) {
    if (decision.kind == PlanDecisionKind::wave_opened) opened.push_back(decision);
  }
  // The plan lists two waves and a last one follows for the remaining boxes, three in all. The
  // first is open from the start, which leaves two openings.
  ASSERT_EQ(opened.size(), 2u) << log;
  for (std::size_t i = 0; i < opened.size(); ++i) {
    // Index 0 is the opening of wave 2, index 1 that of wave 3.
    EXPECT_EQ(opened[i].wave, static_cast<int64_t>(i) + 2);
    EXPECT_EQ(opened[i].waves, 3);
    // Multiplying both sides avoids integer division: 18 of 20 gives 1800 against 1800 and passes,
    // 17 gives 1700 and fails.
    EXPECT_GE(opened[i].count * 100, 90 * opened[i].of);
    EXPECT_GE(opened[i].seconds, 2);
  }
  // Before the second wave opened, only the canary's boxes began a download.
  std::set<std::string> began_before;
  for (const std::string& line : split(log, '\n')) {
    // The scan ends at the first opening, so downloads of later waves are not counted.
    if (const auto decision = parse_plan_decision_line(line);
        decision && decision->decision.kind == PlanDecisionKind::wave_opened) {
      break;
    }
    if (line.rfind("Begin uploading code to ", 0) == 0) {
      const std::size_t start = std::string("Begin uploading code to ").size();
      // The box's address runs from the prefix to the next space. A set counts a box once even if
      // it begins its download again.
      began_before.insert(line.substr(start, line.find(' ', start) - start));
    }
  }
  EXPECT_LE(began_before.size(), 20u) << log;
  // Without this, the upper bound would also hold if no line had matched the prefix.
  EXPECT_GT(began_before.size(), 0u);
}

TEST(RolloutPlan, APlanThatDoesNotParseIsRefusedInOneLineAtStartUpAndAtReload) {
  TempDir dir;
  dir.write_file("code.zup", code_image(4 * kBlockBytes));
  const std::string bad = "image code.zup\nwave 20\nhalt failed=3 often\n";
  dir.write_file("bad.txt", bytes_of(bad));
  // The expected line and reason come from the parser itself, so its wording is not repeated here.
  // std::get throws if the plan parses after all.
  const auto error = std::get<PlanError>(parse_rollout_plan(bad));
  const std::string refusal =
      format_text("can't use plan bad.txt: line %d: %s", error.line, error.reason.c_str());
  const Finished start = run_to_exit(built_program("velmorin"),
                                     {"-h127.0.0.1", "-p0", "--plan=bad.txt", "code.zup"}, dir);
  EXPECT_EQ(start.status, 1);
  // The added newline checks that the message ends there, with nothing after the reason.
  EXPECT_NE(start.out.find(refusal + "\n"), std::string::npos) << start.out;
  EXPECT_EQ(start.out.find("Upgrade server ready"), std::string::npos);
  // Placed here so that the start-up half above still runs for Windows programs.
  if (programs_are_windows()) GTEST_SKIP() << "Windows has no reload signal";

  // At reload the plan in force stays.
  dir.write_file("plan.txt", bytes_of("image code.zup\nwave 20\n"));
  ServerUnderTest server(dir, {"-d1", "--plan=plan.txt", "code.zup"});
  ASSERT_TRUE(server.ready()) << server.console();
  // Where the image stands goes to the log, and to the console too, another stream here.
  for (const std::string& stream : {server.console(), server.log()}) {
    const std::vector<PlanDecision> standing = decisions_in(stream);
    ASSERT_EQ(standing.size(), 1u) << stream;
    EXPECT_EQ(standing[0].kind, PlanDecisionKind::in_force);
    EXPECT_EQ(standing[0].wave, 1);
    // One listed wave plus the final one makes two.
    EXPECT_EQ(standing[0].waves, 2);
  }
  // The same bad text goes under the name the server was started with, so error still gives the
  // right line and reason and only the file name differs. It must be written before the signal.
  dir.write_file("plan.txt", bytes_of(bad));
  server.process().send_signal(SIGHUP);
  EXPECT_TRUE(server.wait_for_console(
      format_text("can't use plan plan.txt: line %d: %s; the plan in force stays\n", error.line,
                  error.reason.c_str())))
      << server.console();
}

}  // namespace
}  // namespace velmorin::testing
