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
#include "tools/retry_timer.h"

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

// Why a download failed; the report counts failed downloads under these.
enum class Failure {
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

// A few words naming the failure, e.g. "no answer to the control request".
const char* failure_label(Failure failure);

struct BoxCounters {
  int downloads_completed = 0;
  int downloads_failed = 0;
  std::map<Failure, int> failures;  // failed downloads by reason
  Clock::duration slowest_download{};
  uint64_t blocks_received = 0;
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
  // Why the last failed download failed; empty unless one did.
  const std::string& failure() const { return failure_; }
  // The server's last answer to the control request; empty before the first one.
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
  bool corrupt(Clock::time_point now, std::string what);
  // Counts the download as failed, and goes on with the next one if any is left.
  bool fail(Clock::time_point now, Failure failure, std::string why);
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
  int tries_ = 0;
  RetryTimer timer_;
  std::string answer_;
  std::string failure_;
  platform::Ipv4Endpoint data_endpoint_;
  uint32_t body_size_ = 0;
  int block_count_ = 0;
  int next_block_ = 0;
  std::vector<uint8_t> body_;  // grows as the blocks arrive, never ahead of them
  BodyCheck body_check_;
  BoxCounters counters_;
};

// What a run of several boxes achieved.
struct LoadSummary {
  int boxes = 0;
  int downloads_expected = 0;
  int downloads_completed = 0;
  int downloads_failed = 0;
  std::map<Failure, int> failures;  // failed downloads by reason
  uint64_t blocks = 0;
  double seconds = 0;
  double blocks_per_second = 0;
  double megabytes_per_second = 0;  // of 10^6 bytes of blocks received
  uint32_t p50_us = 0;
  uint32_t p99_us = 0;
  uint64_t retries = 0;
  uint64_t corrupt_replies = 0;
  uint64_t duplicate_replies = 0;
  uint64_t stray_replies = 0;
  double slowest_download_seconds = 0;
  int slowest_download_box = 0;  // counted from 1; 0 when no download ended
};

LoadSummary summarize(std::span<const BoxSession> boxes, double seconds);

// Lines for people, and a last line of key=value words for scripts.
std::string summary_text(const LoadSummary& summary);

// The progress line drawn over itself on a terminal: a carriage return, a bar of `width` cells,
// the percentage and the counts.
std::string progress_bar(uint64_t done, uint64_t total, int width);

}  // namespace velmorin::tools
