/*
 * Keeps one box's time-out as two separate parts: an estimate learnt from round trips, and a count
 * of resends since the last answer. They are combined when the time-out is asked for, so ending a
 * back-off leaves the estimate untouched.
 */
#include "tools/box/retry_timer.h"

#include <algorithm>
#include <iterator>

namespace velmorin::tools {
namespace {

// Doubling more often than this reaches the ceiling from any floor.
constexpr int kLongestBackoff = 16;

}  // namespace

// A fixed time-out is taken as given, without the floor or ceiling.
RetryTimer::RetryTimer(std::optional<Duration> fixed)
    : estimate_(std::chrono::duration_cast<Stored>(fixed.value_or(kInitial))), adaptive_(!fixed) {}

RetryTimer::Duration RetryTimer::timeout() const {
  const Duration estimate = estimate_;
  if (!adaptive_) return estimate;
  // From an estimate of 250 ms, the first two resends still wait 250 ms, the third 500 ms, and the
  // fourth reaches the 1 s ceiling.
  const int doublings = std::max(backoff_ - kResendsBeforeBackoff, 0);
  return std::min(estimate * (int64_t{1} << doublings), kCeiling);
}

void RetryTimer::on_resend() {
  // The cap of 18 fits int8_t and bounds the shift in timeout().
  backoff_ = static_cast<int8_t>(std::min(backoff_ + 1, kResendsBeforeBackoff + kLongestBackoff));
}

void RetryTimer::on_answer(Duration round_trip, bool sent_more_than_once) {
  backoff_ = 0;
  if (!sent_more_than_once) sample(round_trip);
}

void RetryTimer::on_needless_resend(Duration round_trip) { sample(round_trip); }

void RetryTimer::sample(Duration round_trip) {
  if (!adaptive_) return;
  round_trip = std::clamp(round_trip, Duration{0}, kLongestSample);
  Duration smoothed = smoothed_;
  Duration variation = variation_;
  // A first sample of 40 ms gives a variation of 20 ms and a time-out of 40 + 4 * 20 = 120 ms. A
  // second of 80 ms gives 25 and 45, so 145 ms.
  if (!sampled_) {
    smoothed = round_trip;
    variation = round_trip / 2;
    sampled_ = true;
  } else {
    // Gains of 1/4 for the variation and 1/8 for the estimate: a few samples move them, a
    // single slow answer does not.
    const Duration deviation =
        smoothed > round_trip ? smoothed - round_trip : round_trip - smoothed;
    variation = (3 * variation + deviation) / 4;
    smoothed = (7 * smoothed + round_trip) / 8;
  }
  smoothed_ = std::chrono::duration_cast<Stored>(smoothed);
  variation_ = std::chrono::duration_cast<Stored>(variation);
  estimate_ =
      std::chrono::duration_cast<Stored>(std::clamp(smoothed + 4 * variation, kFloor, kCeiling));
}

std::string duration_words(RetryTimer::Duration duration) {
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(duration);
  if (milliseconds.count() % 1000 == 0) return std::to_string(milliseconds.count() / 1000) + " s";
  return std::to_string(milliseconds.count()) + " ms";
}

std::string count_words(int count) {
  static constexpr const char* kWords[] = {"No", "One", "Two", "Three", "Four", "Five"};
  return count >= 0 && count < static_cast<int>(std::size(kWords)) ? kWords[count]
                                                                   : std::to_string(count);
}

}  // namespace velmorin::tools
