// The emulated box's retry timer: the round-trip estimate, its floor and ceiling, the doubling
// on resends that lasts only while the server is silent, answers to resent requests that must
// not move the estimate, and needless resends that must.
#include "tools/box/retry_timer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tools/box/box_session.h"

namespace velmorin::tools {
namespace {

using namespace std::chrono_literals;
using Duration = RetryTimer::Duration;

struct Step {
  std::string what;
  std::function<void(RetryTimer&)> act;
  Duration timeout_after;
};

void run_steps(RetryTimer timer, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act(timer);
    EXPECT_EQ(timer.timeout(), step.timeout_after);
  }
}

const auto answer_once = [](Duration round_trip) {
  return [=](RetryTimer& timer) { timer.on_answer(round_trip, false); };
};
const auto answer_resent = [](Duration round_trip) {
  return [=](RetryTimer& timer) { timer.on_answer(round_trip, true); };
};
const auto resend = [](RetryTimer& timer) { timer.on_resend(); };
const auto needless = [](Duration round_trip) {
  return [=](RetryTimer& timer) { timer.on_needless_resend(round_trip); };
};
const auto nothing = [](RetryTimer&) {};

TEST(RetryTimer, FollowsTheRoundTripAndBacksOffOnResends) {
  run_steps(
      RetryTimer{},
      {
          {"before any answer", nothing, 250ms},
          // estimate 40, variation 20: 40 + 4 * 20
          {"first sample", answer_once(40ms), 120ms},
          // variation (3 * 20 + 80) / 4 = 35, estimate (7 * 40 + 120) / 8 = 50
          {"a slow answer moves the estimate an eighth of the way", answer_once(120ms), 190ms},
          {"a first resend may be a random loss", resend, 190ms},
          {"so may a second", resend, 190ms},
          {"a third suggests a silent server: the time-out doubles", resend, 380ms},
          {"and doubles again", resend, 760ms},
          // The server answered: a random loss leaves no doubled time-out behind it.
          {"an answer to a resent request ends the back-off but is no sample", answer_resent(1ms),
           190ms},
          // variation (3 * 35 + 0) / 4 = 26.25
          {"an answer to a request sent once is", answer_once(50ms), 155ms},
      });
}

TEST(RetryTimer, ANeedlessResendMendsATimeoutTooShortForABusyServer) {
  run_steps(RetryTimer{},
            {
                {"a quick first answer gives the floor", answer_once(1ms), RetryTimer::kFloor},
                {"a busy server's answer is late: resent", resend, RetryTimer::kFloor},
                {"the answer is no sample", answer_resent(2ms), RetryTimer::kFloor},
                // The first sending's answer came 22 ms after it: estimate (7 + 22) / 8 = 3.625,
                // variation (3 * 0.5 + 21) / 4 = 5.625, time-out 3.625 + 22.5.
                {"the second answer shows the resend was needless", needless(22ms), 26125us},
            });
}

TEST(RetryTimer, StaysBetweenFloorAndCeiling) {
  run_steps(RetryTimer{},
            {
                {"loopback round trips give the floor", answer_once(100us), RetryTimer::kFloor},
                {"resend", resend, RetryTimer::kFloor},
                {"resend", resend, RetryTimer::kFloor},
                {"from the floor a silent server doubles it", resend, 2 * RetryTimer::kFloor},
            });
  std::vector<Step> to_ceiling;
  for (const Duration expected : {250ms, 250ms, 500ms, 1000ms, 1000ms, 1000ms}) {
    to_ceiling.push_back({"resend", resend, expected});
  }
  to_ceiling.push_back({"a round trip beyond the ceiling", answer_once(3s), RetryTimer::kCeiling});
  run_steps(RetryTimer{}, to_ceiling);
}

TEST(RetryTimer, AFixedTimeoutNeverChanges) {
  run_steps(RetryTimer{700ms}, {
                                   {"given", nothing, 700ms},
                                   {"resend", resend, 700ms},
                                   {"sample", answer_once(5ms), 700ms},
                               });
}

// The box's manual page gives the timer's figures and the default retries in words; --help
// writes them from the constants, the page is checked against them here.
TEST(RetryTimer, TheManualPageGivesTheTimersOwnFigures) {
  std::string page;
  bool space = false;
  for (const char c : velmorin::testing::fixture_text("../../doc/man/velmorin-box.1.scd")) {
    if (c == ' ' || c == '\t' || c == '\n') {
      space = true;
      continue;
    }
    if (space && !page.empty()) page += ' ';
    space = false;
    page += c;
  }
  const std::string figures[] = {
      "kept between " + duration_words(RetryTimer::kFloor) + " and " +
          duration_words(RetryTimer::kCeiling) + "; " + duration_words(RetryTimer::kInitial) +
          " before the first answer",
      count_words(RetryTimer::kResendsBeforeBackoff) + " resends in a row",
      "doubles with each resend, up to " + duration_words(RetryTimer::kCeiling),
      "default " + std::to_string(kDefaultControlRetries) + " for the control request, " +
          std::to_string(kDefaultDataRetries) + " for the data port's requests",
  };
  for (const std::string& figure : figures) {
    EXPECT_NE(page.find(figure), std::string::npos) << figure;
  }
}

}  // namespace
}  // namespace velmorin::tools
