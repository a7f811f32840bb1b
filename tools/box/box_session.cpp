/*
 * Plays one emulated box as a state machine that does no network work itself: the caller hands in
 * datagrams, expired deadlines and looked-up addresses, and a returned true means that a request
 * stands encoded for sending to destination(). A box asks the control port, learns the data port
 * from the answer, asks for the length, fetches the blocks one at a time and checks the body.
 * Outside a rollout it repeats this for the planned number of downloads; in a rollout it then
 * reboots and asks once more to confirm. The plan, the table, the clock's epoch, the counters and
 * the buffer for requests belong to the Fleet, which its boxes share.
 */
#include "tools/box/box_session.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "common/bytes.h"
#include "common/text.h"
#include "table/upgrade_table.h"
#include "tools/common/arguments.h"

namespace velmorin::tools {
namespace {

std::string endpoint_text(platform::Ipv4Endpoint endpoint) {
  return dotted_address(endpoint.address) + ":" + std::to_string(endpoint.port);
}

// Milliseconds, rounded, in 32 bits: 49 days.
uint32_t milliseconds_of(Clock::duration duration) {
  const auto ms = std::chrono::round<std::chrono::milliseconds>(duration).count();
  // A negative duration becomes 0 and an overlong one UINT32_MAX - 1, so UINT32_MAX itself is
  // never returned.
  return static_cast<uint32_t>(std::clamp<int64_t>(ms, 0, UINT32_MAX - 1));
}

// Microseconds in a signed 32-bit number reach about 35 minutes; longer durations are held at
// that, negative ones at 0.
RetryTimer::Stored stored(Clock::duration duration) {
  return RetryTimer::Stored{static_cast<int32_t>(std::clamp<int64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(duration).count(), 0, INT32_MAX))};
}

// What follows the label of the failure "offered nothing".
constexpr const char* kOfferedNothingDetails = " to this box (answer \"none\")";

// The word the table compares: type 0x0301 with version 0x0205 gives 0x03010205.
uint32_t type_and_version(const BoxIdentitySpec& box) {
  return uint32_t{box.software_type} << 16 | box.version;
}

}  // namespace

std::string NameRule::name_of(std::size_t index) const {
  if (!numbered) return text;
  // Padded to the width of the group's size, so that all its names are equally long: in a group of
  // 120 boxes, index 4 becomes "005". Indexes count from 0, names from 1.
  const int digits = static_cast<int>(std::to_string(boxes).size());
  return text + format_text("%0*zu", digits, index + 1);
}

// The groups must be sorted by first_box, since the search is binary. A box may fall before the
// first group or into a gap and then has no name: with groups of five boxes beginning at 0 and 10,
// box 12 is index 2 of the second, while box 7 finds the first group but lies past its end.
std::string FleetPlan::name_of(std::size_t number) const {
  // The last group that begins at or before the box.
  const auto after =
      std::upper_bound(names.begin(), names.end(), number,
                       [](std::size_t box, const NameRule& rule) { return box < rule.first_box; });
  if (after == names.begin()) return "";
  const NameRule& rule = *std::prev(after);
  if (number >= rule.first_box + rule.boxes) return "";
  return rule.name_of(number - rule.first_box);
}

Fleet::Fleet(FleetPlan plan) : plan_(std::move(plan)) {
  // As the server registers them under its default policy, each record's descriptor naming
  // its image.
  for (std::size_t i = 0; i < plan_.images.size(); ++i) {
    const ImageHeader& header = plan_.images[i].header;
    table_.register_image(header.kind, header.target_name, header.hardware, header.software_type,
                          header.version, std::to_string(i));
  }
}

// The image the box would be offered or, failing that, the first in the table that is for it but
// not newer. So a box that is already up to date still has an image to be compared with.
std::optional<std::size_t> Fleet::image_for(const BoxIdentitySpec& box) const {
  const std::string name = box_name_of(plan_.name_of(box.number));
  std::optional<std::size_t> record =
      table_.find_record(box.kind, name, box.hardware, type_and_version(box));
  if (!record) {
    const std::vector<UpgradeRecord>& records = table_.records();
    const auto for_box = std::find_if(records.begin(), records.end(), [&](const UpgradeRecord& r) {
      return image_fit(r, box.kind, name, box.hardware, type_and_version(box)) !=
             ImageFit::not_for_box;
    });
    if (for_box != records.end()) record = static_cast<std::size_t>(for_box - records.begin());
  }
  if (!record) return std::nullopt;
  // A record's place is not its image's number, because a later image for the same target
  // overwrites the earlier record. The descriptor was overwritten with it and so names the right
  // image.
  return std::stoul(table_.records()[*record].descriptor);
}

// Judges why a box was answered "none", by what the fleet's own table would have offered it.
Outcome Fleet::outcome_of_none(const BoxIdentitySpec& box) const {
  if (plan_.images.empty()) {
    // Without images only the version can be judged. When the plan gives no new version either, 0
    // stands in for it and every box counts as current.
    return box.version >= plan_.new_version.value_or(0) ? Outcome::already_current
                                                        : Outcome::nothing_offered;
  }
  switch (table_.fit_for_box(box.kind, box_name_of(plan_.name_of(box.number)), box.hardware,
                             type_and_version(box))) {
    // The table would offer the image and the server did not, so the server is holding it back;
    // may_ask_again relies on this outcome.
    case ImageFit::offered:
      return Outcome::held_back;
    case ImageFit::not_newer:
      return Outcome::already_current;
    case ImageFit::not_for_box:
      return Outcome::nothing_offered;
  }
  return Outcome::nothing_offered;
}

BoxSession::BoxSession(Fleet& fleet, const BoxIdentitySpec& identity,
                       std::optional<RolloutPlan> rollout)
    : fleet_(&fleet), identity_(identity), timer_(fleet.plan().limits.fixed_timeout) {
  if (const std::optional<std::size_t> image = fleet.image_for(identity)) {
    image_ = static_cast<uint8_t>(*image);
  }
  if (rollout) {
    in_rollout_ = true;
    fate_ = rollout->fate;
    keyed_in_after_ms_ = milliseconds_of(rollout->keyed_in);
  }
}

ControlRequest BoxSession::request() const {
  return {identity_.hardware, identity_.software_type, identity_.version, identity_.kind, name()};
}

std::optional<RolloutPlan> BoxSession::rollout() const {
  if (!in_rollout_) return std::nullopt;
  return RolloutPlan{std::chrono::milliseconds(keyed_in_after_ms_), fate_};
}

const FleetImage* BoxSession::image() const {
  return image_ == kNoImage ? nullptr : &fleet_->plan_.images[image_];
}

// The version the box reports after flashing: the one the plan sets, else that of its image, else
// its own unchanged.
uint16_t BoxSession::new_version() const {
  if (fleet_->plan_.new_version) return *fleet_->plan_.new_version;
  if (const FleetImage* fitting = image()) return fitting->header.version;
  return identity_.version;
}

std::string BoxSession::failure_text() const {
  if (failure_ == Failure::none) return "";
  // The words of "none" are the same for every box, so no box holds them.
  if (failure_ == Failure::offered_nothing) {
    return std::string(failure_label(failure_)) + kOfferedNothingDetails;
  }
  // download_failed stores this text for every failure but the one handled above, and on_lookup
  // lets the rare part go only while the text is empty, so the pointer is set here.
  return rare_->failure_text;
}

const std::string& BoxSession::answer() const {
  // Returned by reference, so the empty text has to outlive the call.
  static const std::string kNone;
  return rare_ ? rare_->answer : kNone;
}

std::span<const uint8_t> BoxSession::body() const {
  if (!rare_) return {};
  return rare_->body;
}

int BoxSession::block_count() const {
  return body_size_ == 0 ? 0 : block_count_of(static_cast<int32_t>(body_size_));
}

Clock::duration BoxSession::run_time() const {
  if (!finished()) return {};
  return std::chrono::milliseconds(finished_at_ms_ - started_at_ms_);
}

// Creates the part on first use. Code that only reads tests rare_ instead, so that asking a box
// for its answer or body does not allocate one.
BoxSession::Rare& BoxSession::rare() {
  if (!rare_) rare_ = std::make_unique<Rare>();
  return *rare_;
}

// Moments are kept as 32-bit milliseconds since the fleet's epoch. The first box to start sets the
// epoch, so this must not be called before start().
uint32_t BoxSession::moment(Clock::time_point now) const {
  return milliseconds_of(now - *fleet_->epoch_);
}

std::optional<Clock::duration> BoxSession::since_epoch(uint32_t milliseconds) const {
  if (milliseconds == kNever) return std::nullopt;
  return std::chrono::milliseconds(milliseconds);
}

Clock::time_point BoxSession::at(uint32_t milliseconds) const {
  return *fleet_->epoch_ + std::chrono::milliseconds(milliseconds);
}

// Follows the stage: the data port while sizing or fetching, the server's control port otherwise.
// Texts that name the peer must therefore be built before the stage changes.
platform::Ipv4Endpoint BoxSession::destination() const {
  return stage_ == Stage::sizing || stage_ == Stage::fetching ? data_endpoint_
                                                              : fleet_->plan_.server;
}

const char* failure_label(Failure failure) {
  for (const auto& [listed, text] : kFailureLabels) {
    if (listed == failure) return text;
  }
  return "no failure";
}

const char* outcome_label(Outcome outcome) {
  for (const auto& [listed, text, planned] : kOutcomeLabels) {
    if (listed == outcome) return text;
  }
  return "unfinished";
}

bool is_planned(Outcome outcome) {
  for (const auto& [listed, text, planned] : kOutcomeLabels) {
    if (listed == outcome) return planned;
  }
  return false;
}

// The first box started sets the epoch for the whole fleet. Returns false for a box that is keyed
// in later: it has nothing to send until its deadline.
bool BoxSession::start(Clock::time_point now) {
  if (!fleet_->epoch_) fleet_->epoch_ = now;
  started_at_ms_ = moment(now);
  if (in_rollout_ && keyed_in_after_ms_ > 0) {
    stage_ = Stage::waiting;
    deadline_ = now + std::chrono::milliseconds(keyed_in_after_ms_);
    return false;
  }
  return key_in(now);
}

bool BoxSession::key_in(Clock::time_point now) {
  keyed_in_at_ms_ = moment(now);
  return ask_server(now, Stage::asking);
}

// The earlier of the stage's own deadline and the end of the time limit. With a limit of 30 s, a
// download begun at 10 s and a time-out due at 41 s, this is 40 s. The limit counts only while a
// name is looked up or a request is out, not while the box waits to be keyed in, is held back or
// reboots.
Clock::time_point BoxSession::deadline() const {
  const auto& limit = fleet_->plan_.download_time_limit;
  const bool limited = stage_ == Stage::resolving || request_in_flight().has_value();
  if (!limit || !limited) return deadline_;
  return std::min(deadline_, at(download_started_at_ms_) + *limit);
}

// Restarts the download's clock, so neither the time spent held back nor the reboot counts towards
// the time limit or the slowest download.
bool BoxSession::ask_server(Clock::time_point now, Stage stage) {
  stage_ = stage;
  download_started_at_ms_ = moment(now);
  return send_new(now);
}

bool BoxSession::come_back(Clock::time_point now) {
  came_back_at_ms_ = moment(now);
  return ask_server(now, Stage::confirming);
}

// Writes into the one buffer the fleet's boxes share, so a request has to be sent or copied before
// another box encodes its own.
void BoxSession::encode_request() {
  std::vector<uint8_t>& out = fleet_->outgoing_;
  switch (request_in_flight().value_or(Request{}).kind) {
    case Request::Kind::control: {
      ControlRequest request = this->request();
      // Only a box whose flash worked reports the new version when it confirms; one whose flash
      // failed still reports the old version.
      if (stage_ == Stage::confirming && fate_ == BoxFate::flashes) request.version = new_version();
      out = encode_control_request(request);
      return;
    }
    case Request::Kind::length: {
      // The length is asked for with a block request of index 0 and size 0.
      const auto request = encode_block_request(0, 0);
      out.assign(request.begin(), request.end());
      return;
    }
    case Request::Kind::block: {
      const auto request = encode_block_request(static_cast<uint16_t>(next_block_), kBlockBytes);
      out.assign(request.begin(), request.end());
      return;
    }
  }
}

// Begins a new request. first_sent_at_ keeps this moment through all resends while sent_at_ moves
// with each; count_late and note_answer need both.
bool BoxSession::send_new(Clock::time_point now) {
  encode_request();
  tries_ = 1;
  ++fleet_->counters_.requests;
  first_sent_at_ = sent_at_ = now;
  sendings_apart_ = {};
  deadline_ = now + timer_.timeout();
  return true;
}

// Derived from the stage, so there is no second record to keep in step. In stages such as
// resolving, held and rebooting no answer is expected, and on_datagram counts whatever arrives as
// late or stray.
std::optional<BoxSession::Request> BoxSession::request_in_flight() const {
  switch (stage_) {
    case Stage::asking:
    case Stage::confirming:
      return Request{Request::Kind::control};
    case Stage::sizing:
      return Request{Request::Kind::length};
    case Stage::fetching:
      return Request{Request::Kind::block, static_cast<int>(next_block_)};
    default:
      return std::nullopt;
  }
}

bool BoxSession::was_asked(const Request& request) const {
  switch (request.kind) {
    case Request::Kind::control:
      return true;
    case Request::Kind::length:
      return data_port_known();
    case Request::Kind::block:
      // blocks_asked_ is one more than the highest index asked for in any download so far: at 5,
      // the blocks 0 to 4 count as asked. It does not fall when a new download begins, so late
      // blocks of the previous one are still recognised.
      return request.block_index >= 0 && static_cast<uint32_t>(request.block_index) < blocks_asked_;
  }
  return false;
}

// Acts on whichever wait has ended. The stages that only pass time come first, then the limit on
// the whole download, and last the time-out of the request in flight. Returns false without effect
// when nothing is due.
bool BoxSession::on_deadline(Clock::time_point now) {
  if (finished()) return false;
  if (stage_ == Stage::waiting) return key_in(now);
  if (stage_ == Stage::held) return ask_server(now, Stage::asking);
  if (stage_ == Stage::rebooting) return come_back(now);
  const auto& limit = fleet_->plan_.download_time_limit;
  if (limit && now >= at(download_started_at_ms_) + *limit) {
    return download_failed(
        now, Failure::time_limit,
        format_text(" of %g s", std::chrono::duration<double>(*limit).count()));
  }
  const std::optional<Request> in_flight = request_in_flight();
  if (!in_flight || now < deadline_) return false;
  const bool control = in_flight->kind == Request::Kind::control;
  const ExchangeLimits& limits = fleet_->plan_.limits;
  // tries_ counts sendings, the first included: with 3 retries allowed, the fourth sending is
  // still made and the download fails when that one times out.
  if (tries_ > (control ? limits.control_retries : limits.data_retries)) {
    if (control) {
      return download_failed(
          now, Failure::no_control_answer,
          format_text(" from %s after %d tries", endpoint_text(destination()).c_str(), tries_));
    }
    return download_failed(now, Failure::no_data_answer, no_answer_details());
  }
  ++tries_;
  ++fleet_->counters_.retries;
  timer_.on_resend();
  // Only the gap between the first two sendings is kept; count_late compares the gap between two
  // answers with it.
  if (tries_ == 2) sendings_apart_ = stored(now - first_sent_at_);
  sent_at_ = now;
  deadline_ = now + timer_.timeout();
  // Encoded afresh, since other boxes may have used the shared buffer since the last sending.
  encode_request();
  return true;
}

// Sorts a datagram by its sender first: one from the port now being asked goes to the handler of
// the request in flight. Others are tried as late answers of either port and are otherwise counted
// as stray. Neither late nor stray answers disturb the request in flight or its deadline.
bool BoxSession::on_datagram(std::span<const uint8_t> datagram, platform::Ipv4Endpoint sender,
                             Clock::time_point now) {
  const std::optional<Request> in_flight = request_in_flight();
  if (!in_flight || sender != destination()) {
    // The answer to a control request repeated by the network or sent again too early arrives
    // after the box has moved on to the data port; so do late answers of the data port.
    if (sender == fleet_->plan_.server && decode_control_reply(datagram)) {
      return count_late(Request{Request::Kind::control}, now);
    }
    const bool from_data_port = data_port_known() && sender == data_endpoint_;
    if (from_data_port && decode_info_reply(datagram)) {
      return count_late(Request{Request::Kind::length}, now);
    }
    // No particular block is expected here, so index 0 is a mere placeholder: both a valid reply
    // and one with another index are well-formed blocks, and the index is taken from the reply.
    const BlockReplyCheck block = decode_block_reply(datagram, 0);
    if (from_data_port && (block.verdict == BlockReplyVerdict::valid ||
                           block.verdict == BlockReplyVerdict::other_index)) {
      return count_late(Request{Request::Kind::block, block.block_index}, now);
    }
    ++fleet_->counters_.stray_replies;
    return false;
  }
  switch (in_flight->kind) {
    case Request::Kind::control:
      return on_control_answer(datagram, now);
    case Request::Kind::length:
      return on_length(datagram, now);
    case Request::Kind::block:
      return on_block(datagram, now);
  }
  return false;
}

bool BoxSession::count_late(const Request& answered, Clock::time_point now) {
  if (!was_asked(answered)) {
    ++fleet_->counters_.stray_replies;
    return false;
  }
  ++fleet_->counters_.duplicate_replies;
  // The second answer to the request answered last, which was sent more than once. When the two
  // answers came about as far apart as the two sendings went, they answer one sending each: the
  // first sending was answered, so resending it was needless and the first answer's round trip
  // holds. Two copies of one answer that the network repeated come close together instead.
  const Request last{last_kind_, last_block_index_};
  // With sendings 200 ms apart, a second answer 190 ms after the first counts as an answer to the
  // other sending, since 2 * 190 > 200. One that follows after 5 ms is taken for a copy made by
  // the network.
  if (last_answer_known_ && last == answered && last_resent_ &&
      2 * (now - last_answered_at_) > last_sendings_apart_) {
    ++fleet_->counters_.needless_retries;
    timer_.on_needless_resend(last_since_first_sending_);
    // Forgotten, so that a third answer to the same request does not count as another needless
    // resend.
    last_answer_known_ = false;
  }
  return false;
}

// The request stays in flight and its deadline stands, so a corrupt answer is made good by the
// usual resend.
bool BoxSession::drop_corrupt() {
  ++fleet_->counters_.corrupt_replies;
  return false;
}

bool BoxSession::on_control_answer(std::span<const uint8_t> datagram, Clock::time_point now) {
  const std::optional<std::string> answer = decode_control_reply(datagram);
  if (!answer) return drop_corrupt();
  // Must come before any change of stage, because the answered request is worked out from the
  // stage.
  note_answer(now);
  if (fleet_->plan_.keep_answer) rare().answer = *answer;
  // Tested ahead of the rest because "none" means the opposite here: after a flash it confirms the
  // upgrade, whereas on the first request it means that nothing was offered.
  if (stage_ == Stage::confirming) return on_confirmation(*answer, now);
  if (identity_.kind == kTestKind) {
    if (*answer == "testok") return download_succeeded(now);
    return reject_reply(
        now, "the answer \"" + escaped_text(*answer) + "\" to the test kind, not \"testok\"");
  }
  if (*answer == "none") {
    if (may_ask_again()) return wait_to_ask_again(now);
    return download_failed(now, Failure::offered_nothing, kOfferedNothingDetails);
  }
  const std::optional<DescriptorTarget> target = decode_descriptor(*answer);
  if (!target) {
    return reject_reply(now, "the answer \"" + escaped_text(*answer) + "\" names no data port");
  }
  // The port is known from here on; the address once it is found.
  data_endpoint_ = {0, target->port};
  // A data host given in the plan wins before the announced address is looked at, so an empty or
  // unresolvable one does no harm then.
  if (fleet_->plan_.data_host) return ask_data_port(*fleet_->plan_.data_host, now);
  if (target->address.empty()) {
    return download_failed(
        now, Failure::unusable_offer,
        ": the server announced an empty address (\"" + escaped_text(*answer) +
            "\"); --data-host can give one, or start the server with -h and its address");
  }
  if (const std::optional<uint32_t> address = parse_ipv4(target->address)) {
    return ask_data_port(*address, now);
  }
  // A name: looked up by the caller, while the other boxes go on.
  rare().name_to_look_up = target->address;
  stage_ = Stage::resolving;
  // Looking up has no time-out of its own: it ends through on_lookup or, if the plan has one,
  // through the download's time limit.
  deadline_ = Clock::time_point::max();
  return false;
}

// Asking again makes sense only when the fleet's table would offer the image, as the server may
// then release it later. A box that is current, or for which there is no image, ends at the first
// "none".
bool BoxSession::may_ask_again() const {
  return in_rollout_ && asked_again_ < fleet_->plan_.ask_again.times &&
         fleet_->outcome_of_none(identity_) == Outcome::held_back;
}

bool BoxSession::wait_to_ask_again(Clock::time_point now) {
  ++asked_again_;
  stage_ = Stage::held;
  deadline_ = now + fleet_->plan_.ask_again.wait;
  return false;
}

// Only a box that has flashed must be answered "none" here. For a box whose flash failed any
// answer will do.
bool BoxSession::on_confirmation(const std::string& answer, Clock::time_point now) {
  if (fate_ == BoxFate::flashes && answer != "none") {
    return download_failed(
        now, Failure::offered_again,
        format_text(": the box reported %s and was answered \"%s\"",
                    version_text(new_version()).c_str(), escaped_text(answer).c_str()));
  }
  // A box whose flash failed is offered the image again and leaves it for another night.
  return end_part(now, settled_outcome());
}

const std::string* BoxSession::name_to_look_up() const {
  return stage_ == Stage::resolving ? &rare_->name_to_look_up : nullptr;
}

bool BoxSession::on_lookup(std::optional<uint32_t> address, Clock::time_point now) {
  // The download may have ended, for instance by its time limit, while the lookup ran; its result
  // is then ignored.
  if (stage_ != Stage::resolving) return false;
  if (!address) {
    return download_failed(
        now, Failure::unusable_offer,
        ": the address \"" + escaped_text(rare_->name_to_look_up) +
            "\" the server announced cannot be resolved; --data-host can replace it");
  }
  // The name is not needed again: a box that holds nothing else lets its rare part go.
  rare_->name_to_look_up = {};
  if (rare_->answer.empty() && rare_->failure_text.empty() && rare_->body.empty()) rare_.reset();
  return ask_data_port(*address, now);
}

bool BoxSession::ask_data_port(uint32_t address, Clock::time_point now) {
  data_endpoint_.address = address;
  data_port_asked_ = true;
  stage_ = Stage::sizing;
  return send_new(now);
}

bool BoxSession::on_length(std::span<const uint8_t> datagram, Clock::time_point now) {
  // A late block from an earlier download can arrive here, as it comes from the same port. It is
  // sorted out first so that it is not counted as a corrupt length answer.
  const BlockReplyCheck late = decode_block_reply(datagram, 0);
  if (late.verdict == BlockReplyVerdict::valid || late.verdict == BlockReplyVerdict::other_index) {
    return count_late(Request{Request::Kind::block, late.block_index}, now);
  }
  const std::optional<InfoReply> info = decode_info_reply(datagram);
  if (!info) return drop_corrupt();
  if (info->block_size != kBlockBytes) {
    return reject_reply(now, format_text("an answer giving blocks of %u bytes", info->block_size));
  }
  note_answer(now);
  // Checked before the size is stored, because block_count and body_check convert it to a signed
  // 32-bit number.
  if (info->body_size > kMaxServedBodyBytes) {
    return download_failed(
        now, Failure::unusable_offer,
        format_text(": the image of %u bytes is too large to download", info->body_size));
  }
  const FleetImage* expected = image();
  // Once the sizes agree, take_block can compare each block with the same range of the image
  // without running past its end.
  if (expected && info->body_size != expected->body->size()) {
    return download_failed(
        now, Failure::body_differs,
        format_text(": the server announces a body of %u bytes, the image's has %zu",
                    info->body_size, expected->body->size()));
  }
  // Clears what an earlier download of this box left behind; the sum, the front and the kept body
  // are built up block by block and would otherwise mix two bodies.
  body_size_ = info->body_size;
  next_block_ = 0;
  body_sum_ = 0;
  front_ = {};
  if (rare_) rare_->body.clear();
  stage_ = Stage::fetching;
  return request_next_block(now);
}

bool BoxSession::request_next_block(Clock::time_point now) {
  // Also true at once for an empty body, which has no blocks: nothing is requested and the body
  // goes straight to the check.
  if (next_block_ == static_cast<uint32_t>(block_count())) return check_body(now);
  blocks_asked_ = std::max(blocks_asked_, next_block_ + 1);
  return send_new(now);
}

bool BoxSession::on_block(std::span<const uint8_t> datagram, Clock::time_point now) {
  // A second answer to the length request may arrive after the first block has been asked for. It
  // is counted as late, and the block stays in flight.
  if (decode_info_reply(datagram)) return count_late(Request{Request::Kind::length}, now);
  const BlockReplyCheck check = decode_block_reply(datagram, static_cast<uint16_t>(next_block_));
  switch (check.verdict) {
    case BlockReplyVerdict::valid:
      note_answer(now);
      return take_block(check.data.first<kBlockBytes>(), now);
    case BlockReplyVerdict::other_index:
      // A late answer to an earlier request, or a block never asked for: the one asked for may
      // still come.
      return count_late(Request{Request::Kind::block, check.block_index}, now);
    case BlockReplyVerdict::wrong_length:
    case BlockReplyVerdict::sum_mismatch:
      return drop_corrupt();
    case BlockReplyVerdict::wrong_size:
      // Unlike a damaged reply, this one ends the download: it arrived whole but does not fit the
      // request.
      return reject_reply(now, "an answer echoing another block size");
  }
  return false;
}

bool BoxSession::take_block(std::span<const uint8_t, kBlockBytes> data, Clock::time_point now) {
  const std::size_t offset = static_cast<std::size_t>(next_block_) * kBlockBytes;
  // The last block is cut to what the body still holds. For a body of two and a half blocks, block
  // 2 begins after two blocks and half a block is wanted; the rest of the reply is neither
  // compared, summed nor kept. The subtraction cannot wrap, since only blocks below block_count()
  // are requested.
  const std::size_t wanted = std::min<std::size_t>(kBlockBytes, body_size_ - offset);
  const std::span<const uint8_t> bytes = data.first(wanted);
  if (const FleetImage* image = this->image()) {
    const auto expected = std::span(*image->body).subspan(offset, wanted);
    // memcmp compares many bytes a step; the byte that differs is looked for only when one does.
    if (std::memcmp(bytes.data(), expected.data(), wanted) != 0) {
      const auto [differs, _] = std::mismatch(bytes.begin(), bytes.end(), expected.begin());
      return download_failed(
          now, Failure::body_differs,
          format_text(": block %d differs from the image's, first at byte %zu", next_block_,
                      offset + static_cast<std::size_t>(differs - bytes.begin())));
    }
  }
  body_sum_ += byte_sum(bytes);
  // The first bytes are held for every box, whether or not the body is kept: body_check and magic
  // need them at the end. The front may reach over several blocks, so each one adds the part that
  // falls inside it.
  if (offset < kBodyFrontBytes) {
    std::copy_n(bytes.begin(), std::min(kBodyFrontBytes - offset, bytes.size()),
                front_.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  if (fleet_->plan_.keep_body) {
    // Only what has arrived is held: a server that claims a large body costs a box nothing
    // until it sends the blocks.
    std::vector<uint8_t>& body = rare().body;
    // Running out of memory ends this box's download and not the whole run. A failed insertion
    // leaves the vector as it was, so the text gives the number of bytes really held.
    try {
      body.insert(body.end(), bytes.begin(), bytes.end());
    } catch (const std::bad_alloc&) {
      return download_failed(
          now, Failure::no_memory,
          format_text(": %zu more bytes cannot be held after %zu", wanted, body.size()));
    }
  }
  ++fleet_->counters_.blocks_received;
  fleet_->counters_.bytes_received += wanted;
  ++next_block_;
  return request_next_block(now);
}

// Works from the front and the running sum, so a body can be checked without having been kept. A
// body shorter than the front passes only the bytes it has, not the zeros after them.
BodyCheck BoxSession::body_check() const {
  return verify_image_body_sum(
      std::span(front_).first(std::min<std::size_t>(body_size_, kBodyFrontBytes)),
      static_cast<int32_t>(body_size_), body_sum_);
}

bool BoxSession::check_body(Clock::time_point now) {
  const BodyCheck check = body_check();
  switch (check.verdict) {
    case BodyVerdict::valid:
      break;
    case BodyVerdict::unknown_magic:
      return download_failed(now, Failure::corrupt_body, ": it does not begin with a known magic");
    case BodyVerdict::sum_mismatch:
      return download_failed(now, Failure::corrupt_body,
                             format_text(": it carries the sum 0x%08x but its bytes sum to 0x%08x",
                                         check.stored_sum, check.computed_sum));
  }
  return download_succeeded(now);
}

// The first four bytes of the body, or fewer when the body is shorter.
std::string BoxSession::magic() const {
  return std::string(front_.begin(), front_.begin() + static_cast<std::ptrdiff_t>(
                                                          std::min<uint32_t>(body_size_, 4)));
}

// Outside a rollout this leads on to the next download. In a rollout the box either vanishes here
// or reboots, and its outcome is settled only by the confirming request.
bool BoxSession::download_succeeded(Clock::time_point now) {
  ++downloads_completed_;
  ++fleet_->counters_.downloads_completed;
  if (!in_rollout_) return next_download(now);
  note_download_time(now);
  download_ended_at_ms_ = moment(now);
  // The box flashes what it fetched, reboots and asks again, unless it is never seen again.
  if (fate_ == BoxFate::vanishes) return end_part(now, Outcome::vanished);
  stage_ = Stage::rebooting;
  deadline_ = now + fleet_->plan_.reboot;
  return false;
}

// Ends a download at any stage, a confirmation included. stage_ must still be the one that failed,
// since both the check below and settled_outcome() read it. A failure is not reset by later
// downloads, so the box keeps the latest one.
bool BoxSession::download_failed(Clock::time_point now, Failure failure, std::string details) {
  ++downloads_failed_;
  ++fleet_->counters_.downloads_failed;
  ++fleet_->counters_.failures[failure];
  failure_ = failure;
  if (failure != Failure::offered_nothing) rare().failure_text = failure_label(failure) + details;
  if (!in_rollout_) return next_download(now);
  note_download_time(now);
  // "none" ends the part before any download began; after the reboot the download had ended.
  if (stage_ != Stage::confirming && failure != Failure::offered_nothing) {
    download_ended_at_ms_ = moment(now);
  }
  return end_part(now, settled_outcome());
}

// For replies that arrived intact but make no sense for the request. Asking again would likely
// bring the same, so the download ends here, where drop_corrupt would wait for a resend. The text
// is built first, while the stage still tells the peer and the request.
bool BoxSession::reject_reply(Clock::time_point now, std::string what) {
  ++fleet_->counters_.corrupt_replies;
  return download_failed(
      now, Failure::unfitting_reply,
      ": " + what + " from " + endpoint_text(destination()) + " to " + what_is_asked());
}

void BoxSession::note_download_time(Clock::time_point now) {
  const Clock::duration took = now - at(download_started_at_ms_);
  BoxCounters& counters = fleet_->counters_;
  // Strictly greater, so of two equally slow downloads the one noted first keeps its box number.
  if (took > counters.slowest_download) {
    counters.slowest_download = took;
    counters.slowest_download_box = identity_.number;
  }
}

// Failed downloads count towards the planned number too: of three planned with one failed, no
// fourth is made, and the box ends as failed.
bool BoxSession::next_download(Clock::time_point now) {
  note_download_time(now);
  if (downloads_completed_ + downloads_failed_ < static_cast<uint32_t>(fleet_->plan_.downloads)) {
    return ask_server(now, Stage::asking);
  }
  return end_run(now, downloads_failed_ == 0 ? Stage::done : Stage::failed);
}

// Ends a box's part in a rollout. Whether it ends as done or failed depends on the outcome being a
// planned one, not on whether an image was fetched.
bool BoxSession::end_part(Clock::time_point now, Outcome outcome) {
  outcome_ = outcome;
  return end_run(now, is_planned(outcome) ? Stage::done : Stage::failed);
}

bool BoxSession::end_run(Clock::time_point now, Stage last) {
  stage_ = last;
  finished_at_ms_ = moment(now);
  return false;
}

// Reads the stage and the failure, so it must be evaluated before end_run overwrites the stage.
// While confirming, any failure, be it silence or a renewed offer, means that the upgrade is not
// confirmed; before that, "none" is judged by the fleet's table and the rest are failed downloads.
Outcome BoxSession::settled_outcome() const {
  if (stage_ == Stage::confirming) {
    if (failure_ != Failure::none) return Outcome::not_confirmed;
    return fate_ == BoxFate::flash_fails ? Outcome::flash_failed : Outcome::upgraded;
  }
  if (failure_ == Failure::offered_nothing) return fleet_->outcome_of_none(identity_);
  return Outcome::download_failed;
}

std::string BoxSession::no_answer_details() const {
  std::string details = " " + endpoint_text(destination()) +
                        (stage_ == Stage::sizing ? " to " + what_is_asked()
                                                 : format_text(" at block %d", next_block_)) +
                        format_text(" after %d tries", tries_);
  // A server that announces an address the box cannot reach is the usual cause; say so.
  const platform::Ipv4Endpoint server = fleet_->plan_.server;
  // The hint is left out when the plan names the data host, because the announced address was then
  // not used.
  if (!fleet_->plan_.data_host && data_endpoint_.address != server.address) {
    const std::string reached = dotted_address(server.address);
    details += "; the server announced " + dotted_address(data_endpoint_.address) +
               ", not the address " + reached + " it was reached on: try --data-host " + reached +
               ", or start the server with -h" + reached;
  }
  return details;
}

// Records the answer for the timer and for count_late, which later judges a second answer to the
// same request. Needs a request in flight, so callers run it before they move to another stage or
// block.
void BoxSession::note_answer(Clock::time_point now) {
  const auto round_trip = std::chrono::duration_cast<RetryTimer::Duration>(now - sent_at_);
  // Measured from the latest sending. After a resend the answer may belong to an earlier one, so
  // the timer is told that the round trip is uncertain.
  timer_.on_answer(round_trip, tries_ > 1);
  fleet_->round_trips_.add(round_trip);
  const Request answered = *request_in_flight();
  last_kind_ = answered.kind;
  last_block_index_ = static_cast<uint16_t>(answered.block_index);
  last_answer_known_ = true;
  last_resent_ = tries_ > 1;
  last_answered_at_ = now;
  last_since_first_sending_ = stored(now - first_sent_at_);
  last_sendings_apart_ = sendings_apart_;
}

std::string BoxSession::what_is_asked() const {
  const std::optional<Request> in_flight = request_in_flight();
  if (!in_flight) return "no request";
  switch (in_flight->kind) {
    case Request::Kind::control:
      return "the control request";
    case Request::Kind::length:
      return "the request for the image length";
    case Request::Kind::block:
      return format_text("the request for block %d", in_flight->block_index);
  }
  return "no request";
}

}  // namespace velmorin::tools
