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

// A box answered "none" is current when the server's own rule finds the image rolled out for
// it but nothing newer than what it runs (the server holding the image as its header says);
// with no image known, when it runs at least the new version.
bool is_current(const ControlRequest& box, const RolloutPlan& rollout) {
  if (!rollout.image) return box.version >= rollout.new_version;
  const ImageHeader& image = *rollout.image;
  const UpgradeRecord record{image.kind,    image.hardware,    image.software_type,
                             image.version, image.target_name, ""};
  return image_fit(record, box.kind, box_name_of(box.text), box.hardware,
                   uint32_t{box.software_type} << 16 | box.version) == ImageFit::not_newer;
}

}  // namespace

BoxSession::BoxSession(BoxPlan plan, RoundTrips& round_trips)
    : plan_(std::move(plan)),
      round_trips_(&round_trips),
      control_request_(encode_control_request(plan_.request)),
      timer_(plan_.limits.fixed_timeout) {}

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

bool BoxSession::start(Clock::time_point now) {
  started_at_ = now;
  if (plan_.rollout && plan_.rollout->keyed_in > Clock::duration{}) {
    stage_ = Stage::waiting;
    deadline_ = now + plan_.rollout->keyed_in;
    return false;
  }
  return key_in(now);
}

bool BoxSession::key_in(Clock::time_point now) {
  keyed_in_at_ = now;
  return ask_server(now, control_request_);
}

Clock::time_point BoxSession::deadline() const {
  const bool limited = stage_ == Stage::resolving || request_in_flight().has_value();
  if (!plan_.download_time_limit || !limited) return deadline_;
  return std::min(deadline_, download_started_at_ + *plan_.download_time_limit);
}

bool BoxSession::ask_server(Clock::time_point now, std::span<const uint8_t> request) {
  stage_ = Stage::asking;
  download_started_at_ = now;
  return send_new(request, plan_.server, now);
}

bool BoxSession::come_back(Clock::time_point now) {
  came_back_at_ = now;
  ControlRequest flashed = plan_.request;
  if (plan_.rollout->fate == BoxFate::flashes) flashed.version = plan_.rollout->new_version;
  const bool sent = ask_server(now, encode_control_request(flashed));
  stage_ = Stage::confirming;
  return sent;
}

bool BoxSession::send_new(std::span<const uint8_t> request, platform::Ipv4Endpoint to,
                          Clock::time_point now) {
  outgoing_.assign(request.begin(), request.end());
  destination_ = to;
  tries_ = 1;
  ++counters_.requests;
  first_sent_at_ = sent_at_ = now;
  deadline_ = now + timer_.timeout();
  return true;
}

std::optional<BoxSession::Request> BoxSession::request_in_flight() const {
  switch (stage_) {
    case Stage::asking:
    case Stage::confirming:
      return Request{Request::Kind::control};
    case Stage::sizing:
      return Request{Request::Kind::length};
    case Stage::fetching:
      return Request{Request::Kind::block, next_block_};
    default:
      return std::nullopt;
  }
}

bool BoxSession::was_asked(const Request& request) const {
  switch (request.kind) {
    case Request::Kind::control:
      return true;
    case Request::Kind::length:
      return data_endpoint_.has_value();
    case Request::Kind::block:
      return request.block_index >= 0 && request.block_index < blocks_asked_;
  }
  return false;
}

bool BoxSession::on_deadline(Clock::time_point now) {
  if (finished()) return false;
  if (stage_ == Stage::waiting) return key_in(now);
  if (stage_ == Stage::rebooting) return come_back(now);
  if (plan_.download_time_limit && now >= download_started_at_ + *plan_.download_time_limit) {
    return download_failed(
        now, Failure::time_limit,
        format_text(" of %g s", std::chrono::duration<double>(*plan_.download_time_limit).count()));
  }
  const std::optional<Request> in_flight = request_in_flight();
  if (!in_flight || now < deadline_) return false;
  const bool control = in_flight->kind == Request::Kind::control;
  if (tries_ > (control ? plan_.limits.control_retries : plan_.limits.data_retries)) {
    if (control) {
      return download_failed(
          now, Failure::no_control_answer,
          format_text(" from %s after %d tries", endpoint_text(destination_).c_str(), tries_));
    }
    return download_failed(now, Failure::no_data_answer, no_answer_details());
  }
  ++tries_;
  ++counters_.retries;
  timer_.on_resend();
  if (tries_ == 2) second_sent_at_ = now;
  sent_at_ = now;
  deadline_ = now + timer_.timeout();
  return true;
}

bool BoxSession::on_datagram(std::span<const uint8_t> datagram, platform::Ipv4Endpoint sender,
                             Clock::time_point now) {
  const std::optional<Request> in_flight = request_in_flight();
  if (!in_flight || sender != destination_) {
    // The answer to a control request repeated by the network or sent again too early arrives
    // after the box has moved on to the data port; so do late answers of the data port.
    if (sender == plan_.server && decode_control_reply(datagram)) {
      return count_late(Request{Request::Kind::control}, now);
    }
    const bool from_data_port = data_endpoint_ && sender == *data_endpoint_;
    if (from_data_port && decode_info_reply(datagram)) {
      return count_late(Request{Request::Kind::length}, now);
    }
    const BlockReplyCheck block = decode_block_reply(datagram, 0);
    if (from_data_port && (block.verdict == BlockReplyVerdict::valid ||
                           block.verdict == BlockReplyVerdict::other_index)) {
      return count_late(Request{Request::Kind::block, block.block_index}, now);
    }
    ++counters_.stray_replies;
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
    ++counters_.stray_replies;
    return false;
  }
  ++counters_.duplicate_replies;
  // The second answer to the request answered last, which was sent more than once. When the two
  // answers came about as far apart as the two sendings went, they answer one sending each: the
  // first sending was answered, so resending it was needless and the first answer's round trip
  // holds. Two copies of one answer that the network repeated come close together instead.
  if (last_answer_ && last_answer_->answered == answered && last_answer_->resent &&
      2 * (now - last_answer_->answered_at) > last_answer_->sendings_apart) {
    ++counters_.needless_retries;
    timer_.on_needless_resend(
        std::chrono::duration_cast<RetryTimer::Duration>(last_answer_->since_first_sending));
    last_answer_.reset();
  }
  return false;
}

bool BoxSession::drop_corrupt() {
  ++counters_.corrupt_replies;
  return false;
}

bool BoxSession::on_control_answer(std::span<const uint8_t> datagram, Clock::time_point now) {
  const std::optional<std::string> answer = decode_control_reply(datagram);
  if (!answer) return drop_corrupt();
  note_answer(now);
  answer_ = *answer;
  if (stage_ == Stage::confirming) return on_confirmation(now);
  if (plan_.request.kind == kTestKind) {
    if (answer_ == "testok") return download_succeeded(now);
    return reject_reply(
        now, "the answer \"" + escaped_text(answer_) + "\" to the test kind, not \"testok\"");
  }
  if (answer_ == "none") {
    return download_failed(now, Failure::offered_nothing, " to this box (answer \"none\")");
  }
  const std::optional<DescriptorTarget> target = decode_descriptor(answer_);
  if (!target) {
    return reject_reply(now, "the answer \"" + escaped_text(answer_) + "\" names no data port");
  }
  announced_port_ = target->port;
  if (plan_.data_host) return ask_data_port(*plan_.data_host, now);
  if (target->address.empty()) {
    return download_failed(
        now, Failure::unusable_offer,
        ": the server announced an empty address (\"" + escaped_text(answer_) +
            "\"); --data-host can give one, or start the server with -h and its address");
  }
  if (const std::optional<uint32_t> address = parse_ipv4(target->address)) {
    return ask_data_port(*address, now);
  }
  // A name: looked up by the caller, while the other boxes go on.
  name_to_look_up_ = target->address;
  stage_ = Stage::resolving;
  deadline_ = Clock::time_point::max();
  return false;
}

bool BoxSession::on_confirmation(Clock::time_point now) {
  if (plan_.rollout->fate == BoxFate::flashes && answer_ != "none") {
    return download_failed(now, Failure::offered_again,
                           format_text(": the box reported %s and was answered \"%s\"",
                                       version_text(plan_.rollout->new_version).c_str(),
                                       escaped_text(answer_).c_str()));
  }
  // A box whose flash failed is offered the image again and leaves it for another night.
  return end_part(now, settled_outcome());
}

const std::string* BoxSession::name_to_look_up() const {
  return stage_ == Stage::resolving ? &name_to_look_up_ : nullptr;
}

bool BoxSession::on_lookup(std::optional<uint32_t> address, Clock::time_point now) {
  if (stage_ != Stage::resolving) return false;
  if (!address) {
    return download_failed(
        now, Failure::unusable_offer,
        ": the address \"" + escaped_text(name_to_look_up_) +
            "\" the server announced cannot be resolved; --data-host can replace it");
  }
  return ask_data_port(*address, now);
}

bool BoxSession::ask_data_port(uint32_t address, Clock::time_point now) {
  data_endpoint_ = platform::Ipv4Endpoint{address, announced_port_};
  stage_ = Stage::sizing;
  return send_new(encode_block_request(0, 0), *data_endpoint_, now);
}

bool BoxSession::on_length(std::span<const uint8_t> datagram, Clock::time_point now) {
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
  if (info->body_size > kMaxServedBodyBytes) {
    return download_failed(
        now, Failure::unusable_offer,
        format_text(": the image of %u bytes is too large to download", info->body_size));
  }
  if (plan_.expected_body && info->body_size != plan_.expected_body->size()) {
    return download_failed(
        now, Failure::body_differs,
        format_text(": the server announces a body of %u bytes, the image's has %zu",
                    info->body_size, plan_.expected_body->size()));
  }
  body_size_ = info->body_size;
  block_count_ = block_count_of(static_cast<int32_t>(body_size_));
  next_block_ = 0;
  body_sum_ = 0;
  front_.clear();
  body_.clear();
  stage_ = Stage::fetching;
  return request_next_block(now);
}

bool BoxSession::request_next_block(Clock::time_point now) {
  if (next_block_ == block_count_) return check_body(now);
  blocks_asked_ = std::max(blocks_asked_, next_block_ + 1);
  return send_new(encode_block_request(static_cast<uint16_t>(next_block_), kBlockBytes),
                  *data_endpoint_, now);
}

bool BoxSession::on_block(std::span<const uint8_t> datagram, Clock::time_point now) {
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
      return reject_reply(now, "an answer echoing another block size");
  }
  return false;
}

bool BoxSession::take_block(std::span<const uint8_t, kBlockBytes> data, Clock::time_point now) {
  const std::size_t offset = static_cast<std::size_t>(next_block_) * kBlockBytes;
  const std::size_t wanted = std::min<std::size_t>(kBlockBytes, body_size_ - offset);
  const std::span<const uint8_t> bytes = data.first(wanted);
  if (plan_.expected_body) {
    const auto expected = std::span(*plan_.expected_body).subspan(offset, wanted);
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
  if (front_.size() < kBodyFrontBytes) {
    front_.insert(front_.end(), bytes.begin(),
                  bytes.begin() + static_cast<std::ptrdiff_t>(
                                      std::min(kBodyFrontBytes - front_.size(), bytes.size())));
  }
  if (plan_.keep_body) {
    // Only what has arrived is held: a server that claims a large body costs a box nothing
    // until it sends the blocks.
    try {
      body_.insert(body_.end(), bytes.begin(), bytes.end());
    } catch (const std::bad_alloc&) {
      return download_failed(
          now, Failure::no_memory,
          format_text(": %zu more bytes cannot be held after %zu", wanted, body_.size()));
    }
  }
  ++counters_.blocks_received;
  counters_.bytes_received += wanted;
  ++next_block_;
  return request_next_block(now);
}

bool BoxSession::check_body(Clock::time_point now) {
  body_check_ = verify_image_body_sum(front_, static_cast<int32_t>(body_size_), body_sum_);
  switch (body_check_.verdict) {
    case BodyVerdict::valid:
      break;
    case BodyVerdict::unknown_magic:
      return download_failed(now, Failure::corrupt_body, ": it does not begin with a known magic");
    case BodyVerdict::sum_mismatch:
      return download_failed(now, Failure::corrupt_body,
                             format_text(": it carries the sum 0x%08x but its bytes sum to 0x%08x",
                                         body_check_.stored_sum, body_check_.computed_sum));
  }
  return download_succeeded(now);
}

std::string BoxSession::magic() const {
  std::string magic(front_.begin(), front_.end());
  magic.resize(std::min<std::size_t>(magic.size(), 4));
  return magic;
}

bool BoxSession::download_succeeded(Clock::time_point now) {
  ++counters_.downloads_completed;
  if (!plan_.rollout) return next_download(now);
  note_download_time(now);
  download_ended_at_ = now;
  // The box flashes what it fetched, reboots and asks again, unless it is never seen again.
  if (plan_.rollout->fate == BoxFate::vanishes) return end_part(now, Outcome::vanished);
  stage_ = Stage::rebooting;
  deadline_ = now + plan_.rollout->reboot;
  return false;
}

bool BoxSession::download_failed(Clock::time_point now, Failure failure, std::string details) {
  ++counters_.downloads_failed;
  ++counters_.failures[failure];
  failure_ = failure;
  failure_text_ = failure_label(failure) + details;
  if (!plan_.rollout) return next_download(now);
  note_download_time(now);
  // "none" ends the part before any download began; after the reboot the download had ended.
  if (stage_ != Stage::confirming && failure != Failure::offered_nothing) {
    download_ended_at_ = now;
  }
  return end_part(now, settled_outcome());
}

bool BoxSession::reject_reply(Clock::time_point now, std::string what) {
  ++counters_.corrupt_replies;
  return download_failed(
      now, Failure::unfitting_reply,
      ": " + what + " from " + endpoint_text(destination_) + " to " + what_is_asked());
}

void BoxSession::note_download_time(Clock::time_point now) {
  const Clock::duration took = now - download_started_at_;
  if (took > counters_.slowest_download) counters_.slowest_download = took;
}

bool BoxSession::next_download(Clock::time_point now) {
  note_download_time(now);
  if (counters_.downloads_completed + counters_.downloads_failed < plan_.downloads) {
    return ask_server(now, control_request_);
  }
  return end_run(now, counters_.downloads_failed == 0 ? Stage::done : Stage::failed);
}

bool BoxSession::end_part(Clock::time_point now, Outcome outcome) {
  outcome_ = outcome;
  return end_run(now, is_planned(outcome) ? Stage::done : Stage::failed);
}

bool BoxSession::end_run(Clock::time_point now, Stage last) {
  stage_ = last;
  finished_at_ = now;
  return false;
}

Outcome BoxSession::settled_outcome() const {
  if (stage_ == Stage::confirming) {
    if (failure_ != Failure::none) return Outcome::not_confirmed;
    return plan_.rollout->fate == BoxFate::flash_fails ? Outcome::flash_failed : Outcome::upgraded;
  }
  if (failure_ == Failure::offered_nothing) {
    return is_current(plan_.request, *plan_.rollout) ? Outcome::already_current
                                                     : Outcome::nothing_offered;
  }
  return Outcome::download_failed;
}

std::string BoxSession::no_answer_details() const {
  std::string details = " " + endpoint_text(destination_) +
                        (stage_ == Stage::sizing ? " to " + what_is_asked()
                                                 : format_text(" at block %d", next_block_)) +
                        format_text(" after %d tries", tries_);
  // A server that announces an address the box cannot reach is the usual cause; say so.
  if (!plan_.data_host && data_endpoint_->address != plan_.server.address) {
    const std::string reached = dotted_address(plan_.server.address);
    details += "; the server announced " + dotted_address(data_endpoint_->address) +
               ", not the address " + reached + " it was reached on: try --data-host " + reached +
               ", or start the server with -h" + reached;
  }
  return details;
}

void BoxSession::note_answer(Clock::time_point now) {
  const auto round_trip = std::chrono::duration_cast<RetryTimer::Duration>(now - sent_at_);
  timer_.on_answer(round_trip, tries_ > 1);
  round_trips_->add(round_trip);
  last_answer_ = LastAnswer{*request_in_flight(), tries_ > 1, now, now - first_sent_at_,
                            tries_ > 1 ? second_sent_at_ - first_sent_at_ : Clock::duration{}};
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
