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
  std::optional<Clock::duration> download_time_limit;
  // The body the server is expected to serve; every block fetched is compared with it.
  std::shared_ptr<const std::vector<uint8_t>> expected_body;
  // Whether the body is kept once fetched, to be written out; otherwise it is checked as it
  // arrives and let go, so that a box costs no memory for it.
  bool keep_body = false;
  std::optional<RolloutPlan> rollout;
};

// Why a download failed.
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

// Every failure with the few words that name it, which the reports count failed downloads
// under, in the order they list them.
struct FailureLabel {
  Failure failure;
  const char* text;
};
inline constexpr FailureLabel kFailureLabels[] = {
    {Failure::no_control_answer, "no answer to the control request"},
    {Failure::offered_nothing, "the server offered nothing"},
    {Failure::no_data_answer, "no answer from the data port"},
    {Failure::unfitting_reply, "a reply that does not fit the request"},
    {Failure::unusable_offer, "an offer the box cannot use"},
    {Failure::corrupt_body, "the downloaded body is corrupt"},
    {Failure::body_differs, "the body differs from the image"},
    {Failure::time_limit, "stopped by the time limit"},
    {Failure::no_memory, "no memory for the body"},
    {Failure::offered_again, "offered the image again after flashing it"},
};

// "no answer to the control request", ...; "no failure" for none.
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

// Every outcome a box can end with, its name, and whether the rehearsal planned it (the
// fates it draws) or the box fell short of its plan; in the order the reports list them.
struct OutcomeLabel {
  Outcome outcome;
  const char* text;
  bool planned;
};
inline constexpr OutcomeLabel kOutcomeLabels[] = {
    {Outcome::upgraded, "upgraded", true},
    {Outcome::flash_failed, "flash failed", true},
    {Outcome::vanished, "vanished", true},
    {Outcome::already_current, "already current", true},
    {Outcome::nothing_offered, "nothing offered", true},
    {Outcome::download_failed, "download failed", false},
    {Outcome::not_confirmed, "not confirmed", false},
};

// "upgraded", "flash failed", ...; "unfinished" for a box that has not ended.
const char* outcome_label(Outcome outcome);

// Whether a box that ended so ended as planned; false for one that has not ended.
bool is_planned(Outcome outcome);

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
  // The data port asked; none before the box asked one.
  platform::Ipv4Endpoint data_endpoint() const {
    return data_endpoint_.value_or(platform::Ipv4Endpoint{});
  }
  uint32_t body_size() const { return body_size_; }
  int block_count() const { return block_count_; }
  // The body of the last complete download when the plan keeps it, and the check of the last
  // body with its first bytes (the magic).
  std::span<const uint8_t> body() const { return body_; }
  const BodyCheck& body_check() const { return body_check_; }
  std::string magic() const;
  const BoxCounters& counters() const { return counters_; }

 private:
  // Where the box stands; each stage before the last two waits for one thing.
  enum class Stage {
    waiting,     // for its moment to be keyed in
    asking,      // for the answer to its control request
    resolving,   // for the caller to look up the host name the server announced
    sizing,      // for the data port's answer to the request for the image length
    fetching,    // for block next_block_
    rebooting,   // after flashing the image, for the moment it asks again
    confirming,  // for the answer to the control request it sent after the reboot
    done,
    failed,
  };
  // A request a reply can answer: the control request, the one for the length, or a block's.
  struct Request {
    enum class Kind : uint8_t { control, length, block };
    Kind kind = Kind::control;
    int block_index = 0;  // of a block's request
    bool operator==(const Request&) const = default;
  };

  bool key_in(Clock::time_point now);
  bool ask_server(Clock::time_point now, std::span<const uint8_t> request);
  bool come_back(Clock::time_point now);
  bool send_new(std::span<const uint8_t> request, platform::Ipv4Endpoint to, Clock::time_point now);
  bool on_control_answer(std::span<const uint8_t> datagram, Clock::time_point now);
  bool on_confirmation(Clock::time_point now);
  bool ask_data_port(uint32_t address, Clock::time_point now);
  bool on_length(std::span<const uint8_t> datagram, Clock::time_point now);
  bool on_block(std::span<const uint8_t> datagram, Clock::time_point now);
  bool take_block(std::span<const uint8_t, kBlockBytes> data, Clock::time_point now);
  bool request_next_block(Clock::time_point now);
  // Every block has arrived: checks the body's magic and sum.
  bool check_body(Clock::time_point now);

  // The ends of a download. It succeeded: in a rollout the box flashes and reboots (or
  // vanishes); otherwise it goes on with its next download.
  bool download_succeeded(Clock::time_point now);
  // It failed for `failure`, whose label `details` follow: in a rollout the box's part ends;
  // otherwise it goes on with its next download.
  bool download_failed(Clock::time_point now, Failure failure, std::string details);
  // A reply from the one asked that does not fit what was asked fails the download.
  bool reject_reply(Clock::time_point now, std::string what);
  // Begins the next download, or ends the run when every download is done.
  bool next_download(Clock::time_point now);
  // Ends a box's part in a rollout with `outcome`.
  bool end_part(Clock::time_point now, Outcome outcome);
  bool end_run(Clock::time_point now, Stage last);
  void note_download_time(Clock::time_point now);
  Outcome settled_outcome() const;

  // The request in flight; nothing in the stages that wait for no reply.
  std::optional<Request> request_in_flight() const;
  bool was_asked(const Request& request) const;
  // A reply that cannot be read is dropped like a lost one: the time-out sends the request again.
  bool drop_corrupt();
  // A reply that answers no request in flight: a repeat of an earlier answer or a stray.
  bool count_late(const Request& answered, Clock::time_point now);
  std::string no_answer_details() const;
  void note_answer(Clock::time_point now);
  std::string what_is_asked() const;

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
    Request answered;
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
  // Known once the box has asked the data port for the length.
  std::optional<platform::Ipv4Endpoint> data_endpoint_;
  uint32_t body_size_ = 0;
  int block_count_ = 0;
  int next_block_ = 0;
  int blocks_asked_ = 0;  // the highest block index ever asked for, plus one
  uint32_t body_sum_ = 0;
  std::vector<uint8_t> front_;  // the body's first bytes, as they arrive
  std::vector<uint8_t> body_;   // kept only when the plan asks; grows as the blocks arrive
  BodyCheck body_check_;
  BoxCounters counters_;
  Outcome outcome_ = Outcome::unfinished;
  std::optional<Clock::time_point> keyed_in_at_;
  std::optional<Clock::time_point> download_ended_at_;
  std::optional<Clock::time_point> came_back_at_;
};

}  // namespace velmorin::tools
