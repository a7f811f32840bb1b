// One emulated box: it asks the server port which image suits it, then fetches that image from
// the data port lock-step (the length first, then block 0, 1, 2 ...), resending a request that
// gets no answer in time a bounded number of times. It checks every reply, and the body as it
// arrives (its blocks, then its magic and sum), holding the body itself only when asked to. In
// a rehearsed rollout it is keyed in at its own moment, may ask again later while the server
// holds it back, and after a download reboots and asks again, as a box that flashed the image
// does.
//
// The session does no I/O and reads no clock: the caller hands it each datagram and the time,
// sends what it asks to send, and tells it when its deadline has passed. So one thread can run
// any number of boxes over non-blocking sockets.
#pragma once

#include <array>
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
#include "table/upgrade_table.h"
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
enum class BoxFate : uint8_t {
  flashes,      // comes back reporting the new version
  flash_fails,  // comes back still reporting its old version, and downloads nothing again
  vanishes,     // never comes back
};

// A box's part in a rehearsed rollout: keyed in at a moment of its own, it asks the server,
// downloads what it is offered, and, after the fleet's reboot time, asks again reporting the
// version it flashed; or its fate has it otherwise.
struct RolloutPlan {
  Clock::duration keyed_in{};  // after the start of the run
  BoxFate fate = BoxFate::flashes;
};

// How a box of a rehearsed rollout that the server holds back asks again, as an operator keying
// it in again would: `wait` after each "none", at most `times` times, with the same request.
struct AskAgain {
  Clock::duration wait{};
  int times = 0;  // 0: the first "none" ends its part
};

// One image the fleet's server may offer: a box it fits expects its body, and a box that flashed
// it reports its version.
struct FleetImage {
  std::string file_name;  // as the truth file names it
  ImageHeader header;
  // The body without the zeros after it; every block fetched is compared with it.
  std::shared_ptr<const std::vector<uint8_t>> body;
};

// How the boxes of one group of the fleet are named: all alike, or each by its number in the
// group after a prefix.
struct NameRule {
  std::size_t first_box = 0;  // the group's first box, counted in the fleet from 0
  std::size_t boxes = 0;
  std::string text;       // the name, or the prefix of the numbered names; empty: no name
  bool numbered = false;  // "PREFIX0001", "PREFIX0002", ... as wide as the group's count

  // The name of the group's box `index` (from 0).
  std::string name_of(std::size_t index) const;
};

// What every box of a run shares, held once for the whole fleet.
struct FleetPlan {
  platform::Ipv4Endpoint server;      // the server port
  std::optional<uint32_t> data_host;  // replaces the address a descriptor announces
  int downloads = 1;  // whole upgrades of each box, each from the control request on
  ExchangeLimits limits;
  std::optional<Clock::duration> download_time_limit;
  // The images the server serves, each box expecting the one that fits it; none: any body that
  // checks out is taken.
  std::vector<FleetImage> images;
  // Whether a box keeps the body once fetched, to be written out; otherwise it is checked as it
  // arrives and let go, so that a box costs no memory for it.
  bool keep_body = false;
  // Whether a box keeps the server's last answer to show it; a fleet needs it only to act on.
  bool keep_answer = false;
  // The names by group, in the order of the fleet; a box of no group has no name.
  std::vector<NameRule> names;
  // In a rehearsed rollout, where each box has a RolloutPlan: the time from the end of a
  // download to the box asking again.
  Clock::duration reboot{};
  AskAgain ask_again;
  // What a box that flashed reports when no image gives it (or to override the image's).
  std::optional<uint16_t> new_version;

  // The name of the fleet's box `number` (from 0); empty when it has none.
  std::string name_of(std::size_t number) const;
};

// What is a box's own: its place in the fleet and what it reports about itself.
struct BoxIdentitySpec {
  uint32_t number = 0;  // in the fleet, from 0: it picks the box's name and address
  uint32_t hardware = 0;
  uint16_t software_type = 0;
  uint16_t version = 0;
  uint32_t kind = 0;  // kTestKind asks "testok"
};

// Why a download failed.
enum class Failure : uint8_t {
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
enum class Outcome : uint8_t {
  unfinished,
  upgraded,         // downloaded, flashed, came back with the new version and was offered nothing
  flash_failed,     // downloaded, came back with its old version
  vanished,         // downloaded, never came back
  already_current,  // offered nothing, running the image's version or a later one
  nothing_offered,  // offered nothing, and no image rolled out is for it
  held_back,        // offered nothing, though an image rolled out would be offered to it: the
                    // server held it back (its wave is not open, or the image halted)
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
    {Outcome::held_back, "held back", true},
    {Outcome::download_failed, "download failed", false},
    {Outcome::not_confirmed, "not confirmed", false},
};

// "upgraded", "flash failed", ...; "unfinished" for a box that has not ended.
const char* outcome_label(Outcome outcome);

// Whether a box that ended so ended as planned; false for one that has not ended.
bool is_planned(Outcome outcome);

// The counters of a fleet's boxes, summed as they go.
struct BoxCounters {
  int downloads_completed = 0;
  int downloads_failed = 0;
  std::map<Failure, int> failures;  // failed downloads by reason
  Clock::duration slowest_download{};
  uint32_t slowest_download_box = 0;  // its number in the fleet, from 0
  uint64_t blocks_received = 0;
  uint64_t bytes_received = 0;  // of the body, without the zeros after its end
  uint64_t requests = 0;        // each sent once, resends not counted
  uint64_t retries = 0;
  uint64_t needless_retries = 0;   // resends whose first sending was answered after all
  uint64_t corrupt_replies = 0;    // from the server asked, but damaged or not what was asked
  uint64_t duplicate_replies = 0;  // sound answers to a request answered before
  uint64_t stray_replies = 0;      // from anyone but the server asked, or to nothing asked
};

// What the boxes of a run share while they run: their plan, the sums of their counters and
// round trips, the moment the first of them started, and the datagram the last event asked to
// send. It must outlive its boxes.
class Fleet {
 public:
  explicit Fleet(FleetPlan plan);

  const FleetPlan& plan() const { return plan_; }
  const BoxCounters& counters() const { return counters_; }
  const RoundTrips& round_trips() const { return round_trips_; }
  // The image the server's own rule finds for the box: the one it offers, else one that is
  // for the box though not newer (a server that offers any version serves it), else none.
  std::optional<std::size_t> image_for(const BoxIdentitySpec& box) const;
  // What a box answered "none" ended as, by the server's own rule over the images: already
  // current when one is for it but none is newer than what it runs, held back when one would be
  // offered to it, nothing offered when none is for it. With no image known, already current
  // when it runs at least the new version, else nothing offered.
  Outcome outcome_of_none(const BoxIdentitySpec& box) const;

 private:
  friend class BoxSession;

  FleetPlan plan_;
  UpgradeTable table_;  // the images as the server registers them
  BoxCounters counters_;
  RoundTrips round_trips_;
  std::optional<Clock::time_point> epoch_;
  std::vector<uint8_t> outgoing_;
};

// One box of a fleet. It holds only what is its own, about 200 bytes (a unit test holds it to
// that): what it reports, where it stands, its moments as offsets from the fleet's start, and
// its exchange in flight. Everything the boxes share is in the Fleet; text that few boxes need
// (a failure's words, a name to look up, the last answer shown, a kept body) is allocated
// only for the box that needs it.
class BoxSession {
 public:
  // `rollout` is the box's part when the fleet rehearses a rollout.
  BoxSession(Fleet& fleet, const BoxIdentitySpec& identity,
             std::optional<RolloutPlan> rollout = std::nullopt);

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

  // The datagram to send, in a buffer the fleet's boxes share: valid until the next event of
  // any box of the fleet.
  std::span<const uint8_t> outgoing() const { return fleet_->outgoing_; }
  platform::Ipv4Endpoint destination() const;
  // The sooner of the time-out of the request in flight (or the moment the box acts next) and
  // the download's time limit.
  Clock::time_point deadline() const;

  const Fleet& fleet() const { return *fleet_; }
  const BoxIdentitySpec& identity() const { return identity_; }
  // What the box reports about itself before any flash: its identity and its name.
  ControlRequest request() const;
  std::string name() const { return fleet_->plan_.name_of(identity_.number); }
  // The box's part in a rollout; nothing outside one.
  std::optional<RolloutPlan> rollout() const;
  // The image that fits the box, which it expects to receive; nothing when none does.
  const FleetImage* image() const;
  // The version a box that flashed reports.
  uint16_t new_version() const;

  bool finished() const { return stage_ == Stage::done || stage_ == Stage::failed; }
  bool succeeded() const { return stage_ == Stage::done; }
  // Why the last failed download failed, in one line that begins with the failure's label;
  // empty unless one did. Text the server sent is escaped.
  std::string failure_text() const;
  // The reason of the last failed download; none unless one failed.
  Failure failure() const { return failure_; }
  // How its part in a rollout ended; unfinished until then, and for boxes of no rollout.
  Outcome outcome() const { return outcome_; }
  int downloads_completed() const { return static_cast<int>(downloads_completed_); }
  int downloads_failed() const { return static_cast<int>(downloads_failed_); }
  // From start() to the end of the last download; 0 while unfinished.
  Clock::duration run_time() const;
  // When the box started, was keyed in, ended its download and came back to ask again, from
  // the start of the fleet's first box.
  Clock::duration started_at() const { return since_epoch(started_at_ms_).value(); }
  std::optional<Clock::duration> keyed_in_at() const { return since_epoch(keyed_in_at_ms_); }
  std::optional<Clock::duration> download_ended_at() const {
    return since_epoch(download_ended_at_ms_);
  }
  std::optional<Clock::duration> came_back_at() const { return since_epoch(came_back_at_ms_); }
  // The server's last answer to the control request as received when the fleet keeps it;
  // empty before the first one or when it does not.
  const std::string& answer() const;
  // The data port asked; none before the box asked one.
  platform::Ipv4Endpoint data_endpoint() const { return data_endpoint_; }
  uint32_t body_size() const { return body_size_; }
  int block_count() const;
  // The body of the last complete download when the fleet keeps it, and the check of the last
  // body with its first bytes (the magic).
  std::span<const uint8_t> body() const;
  BodyCheck body_check() const;
  std::string magic() const;

 private:
  // Where the box stands; each stage before the last two waits for one thing.
  enum class Stage : uint8_t {
    waiting,     // for its moment to be keyed in
    asking,      // for the answer to its control request
    resolving,   // for the caller to look up the host name the server announced
    sizing,      // for the data port's answer to the request for the image length
    fetching,    // for block next_block_
    held,        // held back by the server, for the moment it asks again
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
  // What few boxes need, allocated for those that do.
  struct Rare {
    std::string answer;
    std::string failure_text;
    std::string name_to_look_up;
    std::vector<uint8_t> body;  // kept only when the fleet asks; grows as the blocks arrive
  };
  // A moment that has not happened.
  static constexpr uint32_t kNever = UINT32_MAX;
  static constexpr uint8_t kNoImage = UINT8_MAX;

  bool key_in(Clock::time_point now);
  bool ask_server(Clock::time_point now, Stage stage);
  bool come_back(Clock::time_point now);
  // Whether a box answered "none" waits and asks again rather than end its part: only one
  // held back, and only while it has attempts left.
  bool may_ask_again() const;
  bool wait_to_ask_again(Clock::time_point now);
  // Puts the datagram of the request in flight in the fleet's buffer.
  void encode_request();
  bool send_new(Clock::time_point now);
  bool on_control_answer(std::span<const uint8_t> datagram, Clock::time_point now);
  bool on_confirmation(const std::string& answer, Clock::time_point now);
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

  Rare& rare();
  // Milliseconds from the fleet's first start; kNever for nothing.
  uint32_t moment(Clock::time_point now) const;
  std::optional<Clock::duration> since_epoch(uint32_t milliseconds) const;
  Clock::time_point at(uint32_t milliseconds) const;
  bool data_port_known() const { return data_port_asked_; }

  Fleet* fleet_;
  BoxIdentitySpec identity_;
  std::unique_ptr<Rare> rare_;
  Clock::time_point sent_at_;        // the last sending of the request in flight
  Clock::time_point first_sent_at_;  // its first sending
  Clock::time_point deadline_;
  // The last request answered, so that a second answer to it can show its resend was needless.
  Clock::time_point last_answered_at_;
  RetryTimer::Stored last_since_first_sending_{};
  RetryTimer::Stored last_sendings_apart_{};  // from the first sending to the second
  RetryTimer::Stored sendings_apart_{};       // of the request in flight
  RetryTimer timer_;
  platform::Ipv4Endpoint data_endpoint_{};  // known once the box has asked the data port
  uint16_t last_block_index_ = 0;
  Request::Kind last_kind_ = Request::Kind::control;
  bool last_answer_known_ = false;
  bool last_resent_ = false;
  Stage stage_ = Stage::asking;
  uint8_t tries_ = 0;
  Failure failure_ = Failure::none;
  Outcome outcome_ = Outcome::unfinished;
  BoxFate fate_ = BoxFate::flashes;
  uint8_t image_ = kNoImage;
  bool in_rollout_ = false;
  bool data_port_asked_ = false;
  uint16_t asked_again_ = 0;        // times the box asked again after being held back
  uint32_t keyed_in_after_ms_ = 0;  // the rollout's moment, after start()
  uint32_t started_at_ms_ = 0;
  uint32_t finished_at_ms_ = 0;
  uint32_t download_started_at_ms_ = 0;
  uint32_t keyed_in_at_ms_ = kNever;
  uint32_t download_ended_at_ms_ = kNever;
  uint32_t came_back_at_ms_ = kNever;
  uint32_t downloads_completed_ = 0;
  uint32_t downloads_failed_ = 0;
  uint32_t body_size_ = 0;
  uint32_t next_block_ = 0;
  uint32_t blocks_asked_ = 0;  // the highest block index ever asked for, plus one
  uint32_t body_sum_ = 0;
  std::array<uint8_t, kBodyFrontBytes> front_{};  // the body's first bytes, as they arrive
};

}  // namespace velmorin::tools
