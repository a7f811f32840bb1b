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
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image/image.h"
#include "platform/platform.h"
#include "protocol/protocol.h"

namespace velmorin::tools {

using Clock = std::chrono::steady_clock;

struct ExchangeLimits {
  std::chrono::milliseconds timeout{1000};  // for each request
  int retries = 4;                          // resends of one request before the box gives up
};

struct BoxPlan {
  ControlRequest request;             // what the box reports about itself; kTestKind asks "testok"
  platform::Ipv4Endpoint server;      // the server port
  std::optional<uint32_t> data_host;  // replaces the address a descriptor announces
  int downloads = 1;                  // whole upgrades, each from the control request on
  ExchangeLimits limits;
};

// Why a box gave up. The label of each (failure_label) is what the load report counts under.
enum class Failure {
  none,
  no_control_answer,  // the server port never answered the control request
  offered_nothing,    // the server answered "none"
  no_data_answer,     // the data port never answered a request
  unfitting_reply,    // an answer from the one asked that does not fit what was asked
  unusable_offer,     // an image too large to fetch, or an address that cannot be resolved
  corrupt_body,       // every block arrived, but the body's own check fails
  time_limit,         // the run's time limit ended it first
};
inline constexpr Failure kEveryFailure[] = {Failure::no_control_answer, Failure::offered_nothing,
                                            Failure::no_data_answer,    Failure::unfitting_reply,
                                            Failure::unusable_offer,    Failure::corrupt_body,
                                            Failure::time_limit};

// A few words naming the failure, e.g. "no answer to the control request".
const char* failure_label(Failure failure);

struct BoxCounters {
  int downloads_completed = 0;
  uint64_t blocks_received = 0;
  uint64_t bytes_received = 0;  // of the body, without the zeros after its end
  uint64_t retries = 0;
  uint64_t corrupt_replies = 0;  // from the expected sender, but damaged or not what was asked
  uint64_t stray_replies = 0;    // sound but late answers, and datagrams from anyone else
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
  // Ends an unfinished box, its failure being the time limit described by `why`.
  void stop(Clock::time_point now, std::string why);

  std::span<const uint8_t> outgoing() const { return outgoing_; }
  platform::Ipv4Endpoint destination() const { return destination_; }
  Clock::time_point deadline() const { return deadline_; }

  const BoxPlan& plan() const { return plan_; }
  bool finished() const { return stage_ == Stage::done || stage_ == Stage::failed; }
  bool succeeded() const { return stage_ == Stage::done; }
  // Why the box gave up, in one line that begins with the failure's label; empty unless it
  // failed. Text the server sent is escaped.
  const std::string& failure_text() const { return failure_text_; }
  Failure failure() const { return failure_; }
  // From start() to the end of the last download or the failure; 0 while unfinished.
  Clock::duration run_time() const {
    return finished() ? finished_at_ - started_at_ : Clock::duration{};
  }
  // The server's last answer to the control request as received; empty before the first one.
  const std::string& answer() const { return answer_; }
  platform::Ipv4Endpoint data_endpoint() const { return data_endpoint_; }
  uint32_t body_size() const { return body_size_; }
  int block_count() const { return block_count_; }
  // The body of the last complete download, and its check.
  std::span<const uint8_t> body() const { return std::span(body_).first(body_size_); }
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
  bool unfitting(std::string what);
  bool fail(Failure failure, std::string details, Clock::time_point now);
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
  int tries_ = 0;
  std::string answer_;
  Failure failure_ = Failure::none;
  std::string failure_text_;
  Clock::time_point started_at_;
  Clock::time_point finished_at_;
  platform::Ipv4Endpoint data_endpoint_;
  uint32_t body_size_ = 0;
  int block_count_ = 0;
  int next_block_ = 0;
  std::vector<uint8_t> body_;  // the blocks received, and room for a whole last block
  BodyCheck body_check_;
  BoxCounters counters_;
};

// How far a run of several boxes has come; cheap enough to take every few seconds.
struct LoadProgress {
  int boxes = 0;
  int downloads_expected = 0;
  int downloads_completed = 0;
  int downloads_failed = 0;  // one for each box that gave up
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
  std::map<Failure, int> failures;  // boxes that gave up, by reason
  double seconds = 0;
  double blocks_per_second = 0;
  double megabytes_per_second = 0;  // of 10^6 bytes of blocks received
  uint32_t p50_us = 0;
  uint32_t p99_us = 0;
  uint64_t corrupt_replies = 0;
  uint64_t stray_replies = 0;
  int slowest_box = 0;  // counted from 1; 0 when there is none
  double slowest_seconds = 0;
};

// Boxes that have not finished count as running for all of `seconds`.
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
