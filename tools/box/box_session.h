// One emulated box: it asks the server port which image suits it, then fetches that image from
// the data port lock-step (the length first, then block 0, 1, 2 ...), resending a request that
// gets no answer in time a bounded number of times. It checks every reply, and the body as it
// arrives (its blocks, then its magic and sum), holding the body itself only when asked to. In
// a rehearsed rollout it is keyed in at its own moment, and after a download reboots and asks
// again, as a box that flashed the image does.
//
// The session does no I/O and reads no clock: the caller hands it each datagram and the time,
// sends what it asks to send, and tells it when its deadline has passed. So one thread can run
// any number of boxes over non-blocking sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image/image.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "tools/box/retry_timer.h"
#include "tools/box/round_trips.h"

namespace velmorin::tools {

using Clock = std::chrono::steady_clock;

// Resends of one request before the box gives up. The data port's budget lets a download of
// the largest image finish on a link that loses a quarter of the datagrams each way; the
// control request's is short, so that a host with no server is reported within seconds.
constexpr int kDefaultControlRetries = 11;
constexpr int kDefaultDataRetries = 23;

struct ExchangeLimits {
  std::optional<RetryTimer::Duration> fixed_timeout;  // adaptive when empty
  int control_retries = kDefaultControlRetries;
  int data_retries = kDefaultDataRetries;
};

// What becomes of a box in a rollout after it has downloaded the image.
enum class BoxFate {
  flashes,      // comes back reporting the new version
  flash_fails,  // comes back still reporting its old version, and downloads nothing again
  vanishes,     // never comes back
};

// A box's part in a rehearsed rollout: keyed in at a moment of its own, it asks the server,
// downloads what it is offered, and `reboot` after the download asks again, reporting the
// version it flashed.
struct RolloutPlan {
  Clock::duration keyed_in{};  // after the start of the run
  Clock::duration reboot{};    // from the end of the download to the box asking again
  BoxFate fate = BoxFate::flashes;
  uint16_t new_version = 0;  // what a box that flashed reports
  // The image rolled out, when known: a box answered "none" is already current only when it is
  // one the image is for (and runs its version or a later one).
  std::optional<ImageHeader> image;
};

struct BoxPlan {
  ControlRequest request;             // what the box reports about itself; kTestKind asks "testok"
  platform::Ipv4Endpoint server;      // the server port
  std::optional<uint32_t> data_host;  // replaces the address a descriptor announces
  int downloads = 1;                  // whole upgrades, each from the control request on
  ExchangeLimits limits;
  std::optional<std::chrono::seconds> download_time_limit;
  // The body the server is expected to serve; every block fetched is compared with it.
  std::shared_ptr<const std::vector<uint8_t>> expected_body;
  // Whether the body is kept once fetched, to be written out; otherwise it is checked as it
  // arrives and let go, so that a box costs no memory for it.
  bool keep_body = false;
  std::optional<RolloutPlan> rollout;
};

// Why a download failed. The label of each (failure_label) is what the report counts failed
// downloads under.
enum class Failure {
  none,
  no_control_answer,  // the server port never answered the control request
  offered_nothing,    // the server answered "none"
  no_data_answer,     // the data port never answered a request
  unfitting_reply,    // a sound answer from the one asked that does not fit what was asked
  unusable_offer,     // an image too large to fetch, or an address that cannot be resolved
  corrupt_body,       // every block arrived, but the body's own check fails
  body_differs,       // a sound body, but not the one expected
  time_limit,         // the download took longer than its time limit
  no_memory,          // the box could not hold the body
  offered_again,      // a box that flashed the image was offered it again
};
inline constexpr Failure kEveryFailure[] = {Failure::no_control_answer, Failure::offered_nothing,
                                            Failure::no_data_answer,    Failure::unfitting_reply,
                                            Failure::unusable_offer,    Failure::corrupt_body,
                                            Failure::body_differs,      Failure::time_limit,
                                            Failure::no_memory,         Failure::offered_again};

// A few words naming the failure, e.g. "no answer to the control request".
const char* failure_label(Failure failure);

// How a box's part in a rollout ended.
enum class Outcome {
  unfinished,
  upgraded,         // downloaded, flashed, came back with the new version and was offered nothing
  flash_failed,     // downloaded, came back with its old version
  vanished,         // downloaded, never came back
  already_current,  // offered nothing, running the image's version or a later one
  nothing_offered,  // offered nothing, and no image rolled out is for it
  download_failed,  // its download failed (the failure says why)
  not_confirmed,    // flashed, came back, but was not answered "none" (the failure says why)
};
inline constexpr Outcome kEveryOutcome[] = {Outcome::upgraded,        Outcome::flash_failed,
                                            Outcome::vanished,        Outcome::already_current,
                                            Outcome::nothing_offered, Outcome::download_failed,
                                            Outcome::not_confirmed};

// "upgraded", "flash failed", ...
const char* outcome_label(Outcome outcome);

struct BoxCounters {
  int downloads_completed = 0;
  int downloads_failed = 0;
  std::map<Failure, int> failures;  // failed downloads by reason
  Clock::duration slowest_download{};
  uint64_t blocks_received = 0;
  uint64_t bytes_received = 0;  // of the body, without the zeros after its end
  uint64_t requests = 0;        // each sent once, resends not counted
  uint64_t retries = 0;
  uint64_t needless_retries = 0;   // resends whose first sending was answered after all
  uint64_t corrupt_replies = 0;    // from the server asked, but damaged or not what was asked
  uint64_t duplicate_replies = 0;  // sound answers to a request answered before
  uint64_t stray_replies = 0;      // from anyone but the server asked, or to nothing asked
};

class BoxSession {
 public:
  // Every answered request's round trip goes to `round_trips`, which must outlive the session.
  BoxSession(BoxPlan plan, RoundTrips& round_trips);

  // Each event returns true when outgoing() is to be sent to destination() now.
  [[nodiscard]] bool start(Clock::time_point now);
  [[nodiscard]] bool on_datagram(std::span<const uint8_t> datagram, platform::Ipv4Endpoint sender,
                                 Clock::time_point now);
  // To be called once `now` has reached deadline(): resends, gives up, or moves on.
  [[nodiscard]] bool on_deadline(Clock::time_point now);
  // The announced host name the box waits to have looked up, or nothing. The caller looks it up
  // without holding up other boxes and hands the result to on_lookup.
  const std::string* name_to_look_up() const;
  [[nodiscard]] bool on_lookup(std::optional<uint32_t> address, Clock::time_point now);

  std::span<const uint8_t> outgoing() const { return outgoing_; }
  platform::Ipv4Endpoint destination() const { return destination_; }
  // The sooner of the time-out of the request in flight (or the moment the box acts next) and
  // the download's time limit.
  Clock::time_point deadline() const;

  const BoxPlan& plan() const { return plan_; }
  bool finished() const { return stage_ == Stage::done || stage_ == Stage::failed; }
  bool succeeded() const { return stage_ == Stage::done; }
  // Why the last failed download failed, in one line that begins with the failure's label;
  // empty unless one did. Text the server sent is escaped.
  const std::string& failure_text() const { return failure_text_; }
  // The reason of the last failed download; none unless one failed.
  Failure failure() const { return failure_; }
  // How its part in a rollout ended; unfinished until then, and for boxes of no rollout.
  Outcome outcome() const { return outcome_; }
  // From start() to the end of the last download; 0 while unfinished.
  Clock::duration run_time() const {
    return finished() ? finished_at_ - started_at_ : Clock::duration{};
  }
  Clock::time_point started_at() const { return started_at_; }
  // When the box was keyed in, when its download ended, and when it came back to ask again.
  std::optional<Clock::time_point> keyed_in_at() const { return keyed_in_at_; }
  std::optional<Clock::time_point> download_ended_at() const { return download_ended_at_; }
  std::optional<Clock::time_point> came_back_at() const { return came_back_at_; }
  // The server's last answer to the control request as received; empty before the first one.
  const std::string& answer() const { return answer_; }
  platform::Ipv4Endpoint data_endpoint() const { return data_endpoint_; }
  uint32_t body_size() const { return body_size_; }
  int block_count() const { return block_count_; }
  // The body of the last complete download when the plan keeps it, and the check of the last
  // body with its first bytes (the magic).
  std::span<const uint8_t> body() const { return body_; }
  const BodyCheck& body_check() const { return body_check_; }
  std::string magic() const;
  const BoxCounters& counters() const { return counters_; }

 private:
  enum class Stage { waiting, asking, resolving, sizing, fetching, rebooting, done, failed };

  bool key_in(Clock::time_point now);
  bool ask(Clock::time_point now, std::span<const uint8_t> request);
  bool come_back(Clock::time_point now);
  bool send_new(std::span<const uint8_t> request, platform::Ipv4Endpoint to, Clock::time_point now);
  bool on_answer(std::span<const uint8_t> datagram, Clock::time_point now);
  bool on_comeback_answer(const std::string& answer, Clock::time_point now);
  bool ask_data_port(uint32_t address, Clock::time_point now);
  bool on_info(std::span<const uint8_t> datagram, Clock::time_point now);
  bool on_block(std::span<const uint8_t> datagram, Clock::time_point now);
  bool take_block(std::span<const uint8_t, kBlockBytes> data, Clock::time_point now);
  bool request_next_block(Clock::time_point now);
  bool body_received(Clock::time_point now);
  bool download_complete(Clock::time_point now);
  bool download_ended(Clock::time_point now);
  void note_download_time(Clock::time_point now);
  bool finish(Clock::time_point now, Outcome outcome);
  bool unfitting(Clock::time_point now, std::string what);
  // Counts the download as failed, and goes on with the next one if any is left. `details`
  // follow the failure's label.
  bool fail(Clock::time_point now, Failure failure, std::string details);
  // A reply that cannot be read is dropped like a lost one: the time-out sends the request again.
  bool drop_corrupt();
  // A reply that answers no request in flight: a repeat of an earlier answer or a stray.
  bool count_late(int answered, Clock::time_point now);
  std::string no_answer_details() const;
  void note_answer(Clock::time_point now, int answered);
  std::string what_is_asked() const;
  Outcome settled_outcome() const;

  // What an answer answers: the control request, the length, or a block by its index.
  static constexpr int kControlAnswer = -2;
  static constexpr int kInfoAnswer = -1;

  BoxPlan plan_;
  RoundTrips* round_trips_;
  std::vector<uint8_t> control_request_;
  Stage stage_ = Stage::asking;
  std::vector<uint8_t> outgoing_;
  platform::Ipv4Endpoint destination_;
  Clock::time_point first_sent_at_;
  Clock::time_point second_sent_at_;
  Clock::time_point sent_at_;
  Clock::time_point deadline_;
  Clock::time_point download_started_at_;
  Clock::time_point started_at_;
  Clock::time_point finished_at_;
  int tries_ = 0;
  RetryTimer timer_;
  // The last request answered, so that a second answer to it can show its resend was needless.
  struct LastAnswer {
    int answered = kControlAnswer;
    bool resent = false;
    Clock::time_point answered_at;
    Clock::duration since_first_sending{};
    Clock::duration sendings_apart{};  // from the first sending to the second
  };
  std::optional<LastAnswer> last_answer_;
  std::string answer_;
  Failure failure_ = Failure::none;
  std::string failure_text_;
  std::string name_to_look_up_;
  uint16_t announced_port_ = 0;
  platform::Ipv4Endpoint data_endpoint_;
  uint32_t body_size_ = 0;
  int block_count_ = 0;
  int next_block_ = 0;
  int blocks_asked_ = 0;  // the highest block index ever asked for, plus one
  uint32_t body_sum_ = 0;
  std::vector<uint8_t> front_;  // the body's first bytes, as they arrive
  std::vector<uint8_t> body_;   // kept only when the plan asks; grows as the blocks arrive
  BodyCheck body_check_;
  BoxCounters counters_;
  bool came_back_ = false;
  Outcome outcome_ = Outcome::unfinished;
  std::optional<Clock::time_point> keyed_in_at_;
  std::optional<Clock::time_point> download_ended_at_;
  std::optional<Clock::time_point> came_back_at_;
};

// How far a run of several boxes has come; cheap enough to take every few seconds.
struct LoadProgress {
  int boxes = 0;
  int downloads_expected = 0;
  int downloads_completed = 0;
  int downloads_failed = 0;
  int failed_boxes = 0;  // boxes with at least one failed download
  uint64_t blocks = 0;
  uint64_t bytes = 0;
  uint64_t retries = 0;
};

LoadProgress progress_of(std::span<const BoxSession> boxes);

// One line for a terminal while the boxes run, after `seconds`.
std::string load_progress_line(const LoadProgress& progress, double seconds);

// What a run of several boxes achieved.
struct LoadSummary {
  LoadProgress progress;
  std::map<Failure, int> failures;  // failed downloads by reason
  double seconds = 0;
  double blocks_per_second = 0;
  double megabytes_per_second = 0;  // of 10^6 bytes of blocks received
  uint32_t p50_us = 0;
  uint32_t p99_us = 0;
  uint64_t corrupt_replies = 0;
  uint64_t duplicate_replies = 0;
  uint64_t stray_replies = 0;
  double slowest_download_seconds = 0;
  int slowest_download_box = 0;  // counted from 1; 0 when no download ended
  int slowest_box = 0;           // the box that ran longest, counted from 1; 0 when there is none
  double slowest_box_seconds = 0;
};

LoadSummary summarize(std::span<const BoxSession> boxes, const RoundTrips& round_trips,
                      double seconds);

// Lines for people, and a last line of key=value words for scripts.
std::string summary_text(const LoadSummary& summary);

// How far one download has come.
struct TransferProgress {
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;
  double seconds = 0;
};

// The progress line drawn over itself on a terminal of `columns` columns: a carriage return,
// a bar, the percentage, the bytes, the rate and the time left, narrower than the terminal so
// that it never wraps. The bar is left out when there is no room for it.
std::string progress_bar(const TransferProgress& progress, int columns);

// The one line that sums up a download where no bar is drawn.
std::string progress_summary(const TransferProgress& progress);

}  // namespace velmorin::tools
