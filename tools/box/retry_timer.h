// How long an emulated box waits for an answer before it sends a request again.
//
// Adaptive by default: the time-out follows a smoothed estimate of the round trip and its
// variation, kept between a floor and a ceiling. It backs off (doubles on each resend, up to the
// ceiling) only while the server stays silent: a request that goes unanswered twice in a row is
// what random loss does, but more time-outs in a row suggest the server has gone, and any answer
// shows the server is there, so the next request waits the estimate again instead of carrying
// over a time-out doubled by a random loss. An answer to a request that was sent more than once
// gives no sample, because it cannot tell which sending it answers; but when the other sending's
// answer turns up as well, the resend was needless, the first answer answered the first sending,
// and its round trip is a sample after all. So a time-out that was too short for a busy server is
// mended by the very answers it doubled. A fixed time-out, given by the operator, never changes.
//
// Pure arithmetic on durations handed in by the caller; one timer per box.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace velmorin::tools {

class RetryTimer {
 public:
  using Duration = std::chrono::microseconds;
  // Durations held in 32 bits, which reach 35 minutes, so that a fleet's 100,000 timers (and
  // the boxes' other round-trip figures) stay small.
  using Stored = std::chrono::duration<int32_t, std::micro>;

  static constexpr Duration kFloor{10'000};
  static constexpr Duration kCeiling{1'000'000};
  // Before the first sample: long enough for any network a box sits on, short enough that a
  // control request to a host with no server behind it fails within seconds.
  static constexpr Duration kInitial{250'000};
  // Two time-outs in a row are what a link that loses a quarter of the datagrams each way gives
  // one request in five; only more suggest that the server has gone silent.
  static constexpr int kResendsBeforeBackoff = 2;

  // Adaptive when `fixed` is empty.
  explicit RetryTimer(std::optional<Duration> fixed = std::nullopt);

  // How long to wait for the answer to the request about to be sent, or sent again.
  Duration timeout() const;

  // No answer came in time and the request is sent again. After the second resend in a row the
  // server looks silent, and each wait is twice as long as the one before, up to the ceiling.
  void on_resend();

  // An answer came `round_trip` after the request's last sending; `sent_more_than_once` tells
  // whether that request had been resent. Either way the server is there: the back-off ends.
  void on_answer(Duration round_trip, bool sent_more_than_once);

  // Both sendings of a resent request were answered: the first answer came `round_trip` after
  // the first sending, which is a sample, and the resend was needless.
  void on_needless_resend(Duration round_trip);

 private:
  // A round trip counts as at most this long; far beyond the ceiling, it moves the estimate
  // to the ceiling all the same.
  static constexpr Duration kLongestSample{1'000'000'000};

  void sample(Duration round_trip);

  Stored smoothed_{0};
  Stored variation_{0};
  Stored estimate_;     // the time-out while the server answers
  int8_t backoff_ = 0;  // resends since the server last answered
  bool adaptive_;
  bool sampled_ = false;
};

// The timer's figures as both manuals give them: "10 ms", "1 s".
std::string duration_words(RetryTimer::Duration duration);
// "Two", as a sentence begins.
std::string count_words(int count);

}  // namespace velmorin::tools
