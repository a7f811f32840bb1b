// One emulated box: it asks the server port which image suits it, then fetches that image from
// the data port lock-step (the length first, then block 0, 1, 2 ...), resending a request that
// gets no answer in time a bounded number of times, and checks every reply and the whole body.
//
// The session does no I/O and reads no clock: the caller hands it each datagram and the time,
// sends what it asks to send, and tells it when its deadline has passed. So one thread can run
// any number of boxes over non-blocking sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

struct BoxPlan {
  ControlRequest request;             // what the box reports about itself; kTestKind asks "testok"
  platform::Ipv4Endpoint server;      // the server port
  std::optional<uint32_t> data_host;  // replaces the address a descriptor announces
  int downloads = 1;                  // whole upgrades, each from the control request on
  ExchangeLimits limits;
  std::optional<std::chrono::seconds> download_time_limit;
  // The body the server is expected to serve; every body fetched is compared with it.
  std::shared_ptr<const std::vector<uint8_t>> expected_body;
};

// Why a download failed. The label of each (failure_label) is what the report counts failed
// downloads under.
enum class Failure {
  none,
  no_control_answer,  // the server port never answered the control request
  offered_nothing,    // the server answered "none"
  no_data_answer,     // the data port never answered a request
  unfitting_reply,    // an answer from the one asked that does not fit what was asked
  unusable_offer,     // an image too large to fetch, or an address that cannot be resolved
  corrupt_body,       // every block arrived, but the body's own check fails
  body_differs,       // a sound body, but not the one expected
  time_limit,         // the download took longer than its time limit
  no_memory,          // the box could not hold the body
};
inline constexpr Failure kEveryFailure[] = {
    Failure::no_control_answer, Failure::offered_nothing, Failure::no_data_answer,
    Failure::unfitting_reply,   Failure::unusable_offer,  Failure::corrupt_body,
    Failure::body_differs,      Failure::time_limit,      Failure::no_memory};

// A few words naming the failure, e.g. "no answer to the control request".
const char* failure_label(Failure failure);

struct BoxCounters {
  int downloads_completed = 0;
  int downloads_failed = 0;
  std::map<Failure, int> failures;  // failed downloads by reason
  Clock::duration slowest_download{};
  uint64_t blocks_received = 0;
  uint64_t bytes_received = 0;  // of the body, without the zeros after its end
  uint64_t retries = 0;
  uint64_t corrupt_replies = 0;          // from the server asked, but damaged or not what was asked
  uint64_t duplicate_replies = 0;        // sound answers to a request answered before
  uint64_t stray_replies = 0;            // datagrams from anyone but the server asked
  std::vector<uint32_t> round_trips_us;  // of every request answered, from its last sending
};

// Turns the address text of a descriptor into an IPv4 address.
using AddressResolver = std::function<std::optional<uint32_t>(const std::string&)>;

class BoxSession {
 public:
  BoxSession(BoxPlan plan, AddressResolver resolve);

  // Each event returns true when outgoing() is to be sent to destination() now.
  [[nodiscard]] bool start(Clock::time_point now);
  [[nodiscard]] bool on_datagram(std::span<const uint8_t> datagram, platform::Ipv4Endpoint sender,
                                 Clock::time_point now);
  // To be called once `now` has reached deadline(): resends, or gives up.
  [[nodiscard]] bool on_deadline(Clock::time_point now);

  std::span<const uint8_t> outgoing() const { return outgoing_; }
  platform::Ipv4Endpoint destination() const { return destination_; }
  // The sooner of the time-out of the request in flight and the download's time limit.
  Clock::time_point deadline() const;

  const BoxPlan& plan() const { return plan_; }
  bool finished() const { return stage_ == Stage::done || stage_ == Stage::failed; }
  bool succeeded() const { return stage_ == Stage::done; }
  // Why the last failed download failed, in one line that begins with the failure's label;
  // empty unless one did. Text the server sent is escaped.
  const std::string& failure_text() const { return failure_text_; }
  // The reason of the last failed download; none unless one failed.
  Failure failure() const { return failure_; }
  // From start() to the end of the last download; 0 while unfinished.
  Clock::duration run_time() const {
    return finished() ? finished_at_ - started_at_ : Clock::duration{};
  }
  // The server's last answer to the control request as received; empty before the first one.
  const std::string& answer() const { return answer_; }
  platform::Ipv4Endpoint data_endpoint() const { return data_endpoint_; }
  uint32_t body_size() const { return body_size_; }
  int block_count() const { return block_count_; }
  // The body of the last complete download, and its check.
  std::span<const uint8_t> body() const { return body_; }
  const BodyCheck& body_check() const { return body_check_; }
  const BoxCounters& counters() const { return counters_; }

 private:
  enum class Stage { asking, sizing, fetching, done, failed };

  bool ask(Clock::time_point now);
  bool send_new(std::span<const uint8_t> request, platform::Ipv4Endpoint to, Clock::time_point now);
  bool on_answer(std::span<const uint8_t> datagram, Clock::time_point now);
  bool on_info(std::span<const uint8_t> datagram, Clock::time_point now);
  bool on_block(std::span<const uint8_t> datagram, Clock::time_point now);
  bool request_next_block(Clock::time_point now);
  bool body_received(Clock::time_point now);
  bool download_complete(Clock::time_point now);
  bool download_ended(Clock::time_point now);
  bool unfitting(Clock::time_point now, std::string what);
  // Counts the download as failed, and goes on with the next one if any is left. `details`
  // follow the failure's label.
  bool fail(Clock::time_point now, Failure failure, std::string details);
  std::string no_answer_details() const;
  void note_round_trip(Clock::time_point now);
  std::string what_is_asked() const;

  BoxPlan plan_;
  AddressResolver resolve_;
  std::vector<uint8_t> control_request_;
  Stage stage_ = Stage::asking;
  std::vector<uint8_t> outgoing_;
  platform::Ipv4Endpoint destination_;
  Clock::time_point sent_at_;
  Clock::time_point deadline_;
  Clock::time_point download_started_at_;
  Clock::time_point started_at_;
  Clock::time_point finished_at_;
  int tries_ = 0;
  RetryTimer timer_;
  std::string answer_;
  Failure failure_ = Failure::none;
  std::string failure_text_;
  platform::Ipv4Endpoint data_endpoint_;
  uint32_t body_size_ = 0;
  int block_count_ = 0;
  int next_block_ = 0;
  std::vector<uint8_t> body_;  // grows as the blocks arrive, never ahead of them
  BodyCheck body_check_;
  BoxCounters counters_;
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

LoadSummary summarize(std::span<const BoxSession> boxes, double seconds);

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
