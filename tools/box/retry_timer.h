// How long an emulated box waits for an answer before it sends a request again.
//
// Adaptive by default: the time-out follows a smoothed estimate of the round trip and its
// variation, kept between a floor and a ceiling, and doubles on each resend up to the ceiling.
// An answer to a request that was sent more than once gives no sample, because it cannot tell
// which sending it answers; the doubled time-out then stays until an answer to a request sent
// once brings a fresh estimate. A fixed time-out, given by the operator, never changes.
//
// Pure arithmetic on durations handed in by the caller; one timer per box.
#pragma once

#include <chrono>
#include <optional>

namespace velmorin::tools {

class RetryTimer {
 public:
  using Duration = std::chrono::microseconds;

  static constexpr Duration kFloor{10'000};
  static constexpr Duration kCeiling{1'000'000};
  // Before the first sample: long enough for any network a box sits on, short enough that a
  // control request to a host with no server behind it fails within seconds.
  static constexpr Duration kInitial{250'000};

  // Adaptive when `fixed` is empty.
  explicit RetryTimer(std::optional<Duration> fixed = std::nullopt);

  // How long to wait for the answer to the request about to be sent, or sent again.
  Duration timeout() const { return timeout_; }

  // The request is sent again: the next wait is twice as long, up to the ceiling.
  void on_resend();

  // An answer came `round_trip` after the request's last sending; `sent_more_than_once` tells
  // whether that request had been resent.
  void on_answer(Duration round_trip, bool sent_more_than_once);

  // Zero before the first sample.
  Duration smoothed_round_trip() const { return smoothed_; }

 private:
  bool adaptive_;
  bool sampled_ = false;
  Duration smoothed_{0};
  Duration variation_{0};
  Duration timeout_;
};

}  // namespace velmorin::tools
