#include "tools/box/retry_timer.h"

#include <algorithm>

namespace velmorin::tools {

RetryTimer::RetryTimer(std::optional<Duration> fixed)
    : adaptive_(!fixed), timeout_(fixed.value_or(kInitial)) {}

void RetryTimer::on_resend() {
  if (adaptive_) timeout_ = std::min(timeout_ * 2, kCeiling);
}

void RetryTimer::on_answer(Duration round_trip, bool sent_more_than_once) {
  if (!adaptive_ || sent_more_than_once) return;
  round_trip = std::max(round_trip, Duration{0});
  if (!sampled_) {
    smoothed_ = round_trip;
    variation_ = round_trip / 2;
    sampled_ = true;
  } else {
    // Gains of 1/4 for the variation and 1/8 for the estimate: a few samples move them, a
    // single slow answer does not.
    const Duration deviation =
        smoothed_ > round_trip ? smoothed_ - round_trip : round_trip - smoothed_;
    variation_ = (3 * variation_ + deviation) / 4;
    smoothed_ = (7 * smoothed_ + round_trip) / 8;
  }
  timeout_ = std::clamp(smoothed_ + 4 * variation_, kFloor, kCeiling);
}

}  // namespace velmorin::tools
