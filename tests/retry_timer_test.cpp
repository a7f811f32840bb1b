// The emulated box's retry timer: the round-trip estimate, its floor and ceiling, the doubling
// on resends, and answers to resent requests that must not move the estimate.
#include "tools/box/retry_timer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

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
          {"first resend doubles", resend, 380ms},
          {"second resend doubles again", resend, 760ms},
          {"an answer to a resent request is no sample", answer_resent(1ms), 760ms},
          // variation (3 * 35 + 0) / 4 = 26.25
          {"an answer to a request sent once is", answer_once(50ms), 155ms},
      });
}

TEST(RetryTimer, StaysBetweenFloorAndCeiling) {
  run_steps(RetryTimer{},
            {
                {"loopback round trips give the floor", answer_once(100us), RetryTimer::kFloor},
                {"from the floor a resend doubles", resend, 2 * RetryTimer::kFloor},
            });
  std::vector<Step> to_ceiling;
  for (const Duration expected : {500ms, 1000ms, 1000ms, 1000ms}) {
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

}  // namespace
}  // namespace velmorin::tools
