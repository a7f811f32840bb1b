#include "tools/box/box_session.h"

#include <algorithm>
#include <cmath>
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
  struct Label {
    Failure failure;
    const char* text;
  };
  static constexpr Label kLabels[] = {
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
  for (const Label& label : kLabels) {
    if (label.failure == failure) return label.text;
  }
  return "no failure";
}

const char* outcome_label(Outcome outcome) {
  switch (outcome) {
    case Outcome::upgraded:
      return "upgraded";
    case Outcome::flash_failed:
      return "flash failed";
    case Outcome::vanished:
      return "vanished";
    case Outcome::already_current:
      return "already current";
    case Outcome::nothing_offered:
      return "nothing offered";
    case Outcome::download_failed:
      return "download failed";
    case Outcome::not_confirmed:
      return "not confirmed";
    case Outcome::unfinished:
      break;
  }
  return "unfinished";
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
  return ask(now, control_request_);
}

Clock::time_point BoxSession::deadline() const {
  const bool limited = stage_ == Stage::asking || stage_ == Stage::resolving ||
                       stage_ == Stage::sizing || stage_ == Stage::fetching;
  if (!plan_.download_time_limit || !limited) return deadline_;
  return std::min(deadline_, download_started_at_ + *plan_.download_time_limit);
}

bool BoxSession::ask(Clock::time_point now, std::span<const uint8_t> request) {
  stage_ = Stage::asking;
  download_started_at_ = now;
  return send_new(request, plan_.server, now);
}

bool BoxSession::come_back(Clock::time_point now) {
  came_back_ = true;
  came_back_at_ = now;
  ControlRequest flashed = plan_.request;
  if (plan_.rollout->fate == BoxFate::flashes) flashed.version = plan_.rollout->new_version;
  return ask(now, encode_control_request(flashed));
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

bool BoxSession::on_deadline(Clock::time_point now) {
  if (finished()) return false;
  if (stage_ == Stage::waiting) return key_in(now);
  if (stage_ == Stage::rebooting) return come_back(now);
  if (plan_.download_time_limit && now >= download_started_at_ + *plan_.download_time_limit) {
    return fail(
        now, Failure::time_limit,
        format_text(" of %lld s", static_cast<long long>(plan_.download_time_limit->count())));
  }
  if (stage_ == Stage::resolving || now < deadline_) return false;
  const int retries =
      stage_ == Stage::asking ? plan_.limits.control_retries : plan_.limits.data_retries;
  if (tries_ > retries) {
    if (stage_ == Stage::asking) {
      return fail(
          now, Failure::no_control_answer,
          format_text(" from %s after %d tries", endpoint_text(destination_).c_str(), tries_));
    }
    return fail(now, Failure::no_data_answer, no_answer_details());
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
  const bool awaited =
      stage_ == Stage::asking || stage_ == Stage::sizing || stage_ == Stage::fetching;
  if (!awaited || sender != destination_) {
    // The answer to a control request repeated by the network or sent again too early arrives
    // after the box has moved on to the data port; so do late answers of the data port.
    if (sender == plan_.server && decode_control_reply(datagram))
      return count_late(kControlAnswer, now);
    if (sender == data_endpoint_ && decode_info_reply(datagram))
      return count_late(kInfoAnswer, now);
    const BlockReplyCheck block = decode_block_reply(datagram, 0);
    if (sender == data_endpoint_ && (block.verdict == BlockReplyVerdict::valid ||
                                     block.verdict == BlockReplyVerdict::other_index)) {
      return count_late(block.block_index, now);
    }
    ++counters_.stray_replies;
    return false;
  }
  switch (stage_) {
    case Stage::asking:
      return on_answer(datagram, now);
    case Stage::sizing:
      return on_info(datagram, now);
    case Stage::fetching:
      return on_block(datagram, now);
    default:
      return false;
  }
}

bool BoxSession::count_late(int answered, Clock::time_point now) {
  const bool asked = answered == kControlAnswer ||
                     (answered == kInfoAnswer && data_endpoint_.port != 0) ||
                     (answered >= 0 && answered < blocks_asked_);
  if (!asked) {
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

bool BoxSession::on_answer(std::span<const uint8_t> datagram, Clock::time_point now) {
  const std::optional<std::string> answer = decode_control_reply(datagram);
  if (!answer) return drop_corrupt();
  note_answer(now, kControlAnswer);
  answer_ = *answer;
  if (came_back_) return on_comeback_answer(answer_, now);
  if (plan_.request.kind == kTestKind) {
    if (answer_ == "testok") return download_complete(now);
    return unfitting(
        now, "the answer \"" + escaped_text(answer_) + "\" to the test kind, not \"testok\"");
  }
  if (answer_ == "none") {
    return fail(now, Failure::offered_nothing, " to this box (answer \"none\")");
  }
  const std::optional<DescriptorTarget> target = decode_descriptor(answer_);
  if (!target) {
    return unfitting(now, "the answer \"" + escaped_text(answer_) + "\" names no data port");
  }
  announced_port_ = target->port;
  if (plan_.data_host) return ask_data_port(*plan_.data_host, now);
  if (target->address.empty()) {
    return fail(now, Failure::unusable_offer,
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

bool BoxSession::on_comeback_answer(const std::string& answer, Clock::time_point now) {
  if (plan_.rollout->fate == BoxFate::flashes && answer != "none") {
    return fail(now, Failure::offered_again,
                format_text(": the box reported %s and was answered \"%s\"",
                            version_text(plan_.rollout->new_version).c_str(),
                            escaped_text(answer).c_str()));
  }
  // A box whose flash failed is offered the image again and leaves it for another night.
  return finish(now, settled_outcome());
}

const std::string* BoxSession::name_to_look_up() const {
  return stage_ == Stage::resolving ? &name_to_look_up_ : nullptr;
}

bool BoxSession::on_lookup(std::optional<uint32_t> address, Clock::time_point now) {
  if (stage_ != Stage::resolving) return false;
  if (!address) {
    return fail(now, Failure::unusable_offer,
                ": the address \"" + escaped_text(name_to_look_up_) +
                    "\" the server announced cannot be resolved; --data-host can replace it");
  }
  return ask_data_port(*address, now);
}

bool BoxSession::ask_data_port(uint32_t address, Clock::time_point now) {
  data_endpoint_ = {address, announced_port_};
  stage_ = Stage::sizing;
  return send_new(encode_block_request(0, 0), data_endpoint_, now);
}

bool BoxSession::on_info(std::span<const uint8_t> datagram, Clock::time_point now) {
  const BlockReplyCheck late = decode_block_reply(datagram, 0);
  if (late.verdict == BlockReplyVerdict::valid || late.verdict == BlockReplyVerdict::other_index) {
    return count_late(late.block_index, now);
  }
  const std::optional<InfoReply> info = decode_info_reply(datagram);
  if (!info) return drop_corrupt();
  if (info->block_size != kBlockBytes) {
    return unfitting(now, format_text("an answer giving blocks of %u bytes", info->block_size));
  }
  note_answer(now, kInfoAnswer);
  if (info->body_size > kMaxServedBodyBytes) {
    return fail(now, Failure::unusable_offer,
                format_text(": the image of %u bytes is too large to download", info->body_size));
  }
  if (plan_.expected_body && info->body_size != plan_.expected_body->size()) {
    return fail(now, Failure::body_differs,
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
  if (next_block_ == block_count_) return body_received(now);
  blocks_asked_ = std::max(blocks_asked_, next_block_ + 1);
  return send_new(encode_block_request(static_cast<uint16_t>(next_block_), kBlockBytes),
                  data_endpoint_, now);
}

bool BoxSession::on_block(std::span<const uint8_t> datagram, Clock::time_point now) {
  if (decode_info_reply(datagram)) return count_late(kInfoAnswer, now);
  const BlockReplyCheck check = decode_block_reply(datagram, static_cast<uint16_t>(next_block_));
  switch (check.verdict) {
    case BlockReplyVerdict::valid:
      note_answer(now, next_block_);
      return take_block(check.data.first<kBlockBytes>(), now);
    case BlockReplyVerdict::other_index:
      // A late answer to an earlier request, or a block never asked for: the one asked for may
      // still come.
      return count_late(check.block_index, now);
    case BlockReplyVerdict::wrong_length:
    case BlockReplyVerdict::sum_mismatch:
      return drop_corrupt();
    case BlockReplyVerdict::wrong_size:
      return unfitting(now, "an answer echoing another block size");
  }
  return false;
}

bool BoxSession::take_block(std::span<const uint8_t, kBlockBytes> data, Clock::time_point now) {
  const std::size_t offset = static_cast<std::size_t>(next_block_) * kBlockBytes;
  const std::size_t wanted = std::min<std::size_t>(kBlockBytes, body_size_ - offset);
  const std::span<const uint8_t> bytes = data.first(wanted);
  if (plan_.expected_body) {
    const auto expected = std::span(*plan_.expected_body).subspan(offset, wanted);
    const auto [differs, _] = std::mismatch(bytes.begin(), bytes.end(), expected.begin());
    if (differs != bytes.end()) {
      return fail(now, Failure::body_differs,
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
      return fail(now, Failure::no_memory,
                  format_text(": %zu more bytes cannot be held after %zu", wanted, body_.size()));
    }
  }
  ++counters_.blocks_received;
  counters_.bytes_received += wanted;
  ++next_block_;
  return request_next_block(now);
}

bool BoxSession::body_received(Clock::time_point now) {
  body_check_ = verify_image_body_sum(front_, static_cast<int32_t>(body_size_), body_sum_);
  switch (body_check_.verdict) {
    case BodyVerdict::valid:
      break;
    case BodyVerdict::unknown_magic:
      return fail(now, Failure::corrupt_body, ": it does not begin with a known magic");
    case BodyVerdict::sum_mismatch:
      return fail(now, Failure::corrupt_body,
                  format_text(": it carries the sum 0x%08x but its bytes sum to 0x%08x",
                              body_check_.stored_sum, body_check_.computed_sum));
  }
  return download_complete(now);
}

std::string BoxSession::magic() const {
  std::string magic(front_.begin(), front_.end());
  magic.resize(std::min<std::size_t>(magic.size(), 4));
  return magic;
}

bool BoxSession::download_complete(Clock::time_point now) {
  ++counters_.downloads_completed;
  if (!plan_.rollout) return download_ended(now);
  note_download_time(now);
  download_ended_at_ = now;
  // The box flashes what it fetched, reboots and asks again, unless it is never seen again.
  if (plan_.rollout->fate == BoxFate::vanishes) return finish(now, Outcome::vanished);
  stage_ = Stage::rebooting;
  deadline_ = now + plan_.rollout->reboot;
  return false;
}

void BoxSession::note_download_time(Clock::time_point now) {
  const Clock::duration took = now - download_started_at_;
  if (took > counters_.slowest_download) counters_.slowest_download = took;
}

bool BoxSession::download_ended(Clock::time_point now) {
  note_download_time(now);
  if (plan_.rollout) {
    if (!came_back_ && failure_ != Failure::offered_nothing) download_ended_at_ = now;
    return finish(now, settled_outcome());
  }
  if (counters_.downloads_completed + counters_.downloads_failed < plan_.downloads) {
    return ask(now, control_request_);
  }
  stage_ = counters_.downloads_failed == 0 ? Stage::done : Stage::failed;
  finished_at_ = now;
  return false;
}

bool BoxSession::finish(Clock::time_point now, Outcome outcome) {
  outcome_ = outcome;
  const bool planned = outcome != Outcome::download_failed && outcome != Outcome::not_confirmed;
  stage_ = planned ? Stage::done : Stage::failed;
  finished_at_ = now;
  return false;
}

Outcome BoxSession::settled_outcome() const {
  if (came_back_) {
    if (failure_ != Failure::none) return Outcome::not_confirmed;
    return plan_.rollout->fate == BoxFate::flash_fails ? Outcome::flash_failed : Outcome::upgraded;
  }
  if (failure_ == Failure::offered_nothing) {
    return is_current(plan_.request, *plan_.rollout) ? Outcome::already_current
                                                     : Outcome::nothing_offered;
  }
  return Outcome::download_failed;
}

bool BoxSession::unfitting(Clock::time_point now, std::string what) {
  ++counters_.corrupt_replies;
  return fail(now, Failure::unfitting_reply,
              ": " + what + " from " + endpoint_text(destination_) + " to " + what_is_asked());
}

bool BoxSession::fail(Clock::time_point now, Failure failure, std::string details) {
  ++counters_.downloads_failed;
  ++counters_.failures[failure];
  failure_ = failure;
  failure_text_ = failure_label(failure) + details;
  return download_ended(now);
}

std::string BoxSession::no_answer_details() const {
  std::string details = " " + endpoint_text(destination_) +
                        (stage_ == Stage::sizing ? " to " + what_is_asked()
                                                 : format_text(" at block %d", next_block_)) +
                        format_text(" after %d tries", tries_);
  // A server that announces an address the box cannot reach is the usual cause; say so.
  if (!plan_.data_host && data_endpoint_.address != plan_.server.address) {
    const std::string reached = dotted_address(plan_.server.address);
    details += "; the server announced " + dotted_address(data_endpoint_.address) +
               ", not the address " + reached + " it was reached on: try --data-host " + reached +
               ", or start the server with -h" + reached;
  }
  return details;
}

void BoxSession::note_answer(Clock::time_point now, int answered) {
  const auto round_trip = std::chrono::duration_cast<RetryTimer::Duration>(now - sent_at_);
  timer_.on_answer(round_trip, tries_ > 1);
  round_trips_->add(round_trip);
  last_answer_ = LastAnswer{answered, tries_ > 1, now, now - first_sent_at_,
                            tries_ > 1 ? second_sent_at_ - first_sent_at_ : Clock::duration{}};
}

std::string BoxSession::what_is_asked() const {
  switch (stage_) {
    case Stage::asking:
      return "the control request";
    case Stage::sizing:
      return "the request for the image length";
    case Stage::fetching:
      return format_text("the request for block %d", next_block_);
    default:
      break;
  }
  return "no request";
}

LoadProgress progress_of(std::span<const BoxSession> boxes) {
  LoadProgress progress;
  progress.boxes = static_cast<int>(boxes.size());
  for (const BoxSession& box : boxes) {
    const BoxCounters& counters = box.counters();
    progress.downloads_expected += box.plan().downloads;
    progress.downloads_completed += counters.downloads_completed;
    progress.downloads_failed += counters.downloads_failed;
    if (counters.downloads_failed > 0) ++progress.failed_boxes;
    progress.blocks += counters.blocks_received;
    progress.bytes += counters.bytes_received;
    progress.retries += counters.retries;
  }
  return progress;
}

std::string load_progress_line(const LoadProgress& p, double seconds) {
  return format_text("%.0f s: %d of %d downloads done, %d failed, %llu retries, %llu bytes\n",
                     seconds, p.downloads_completed, p.downloads_expected, p.downloads_failed,
                     static_cast<unsigned long long>(p.retries),
                     static_cast<unsigned long long>(p.bytes));
}

LoadSummary summarize(std::span<const BoxSession> boxes, const RoundTrips& round_trips,
                      double seconds) {
  LoadSummary summary;
  summary.progress = progress_of(boxes);
  summary.seconds = seconds;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const BoxCounters& counters = boxes[i].counters();
    for (const auto& [failure, count] : counters.failures) summary.failures[failure] += count;
    summary.corrupt_replies += counters.corrupt_replies;
    summary.duplicate_replies += counters.duplicate_replies;
    summary.stray_replies += counters.stray_replies;
    const double slowest = std::chrono::duration<double>(counters.slowest_download).count();
    if (slowest > summary.slowest_download_seconds) {
      summary.slowest_download_seconds = slowest;
      summary.slowest_download_box = static_cast<int>(i) + 1;
    }
    // Boxes that have not finished count as running for all of `seconds`.
    const double box_seconds =
        boxes[i].finished() ? std::chrono::duration<double>(boxes[i].run_time()).count() : seconds;
    if (summary.slowest_box == 0 || box_seconds > summary.slowest_box_seconds) {
      summary.slowest_box = static_cast<int>(i) + 1;
      summary.slowest_box_seconds = box_seconds;
    }
  }
  if (seconds > 0) {
    summary.blocks_per_second = static_cast<double>(summary.progress.blocks) / seconds;
    summary.megabytes_per_second = summary.blocks_per_second * kBlockBytes / 1e6;
  }
  summary.p50_us = round_trips.percentile(0.50);
  summary.p99_us = round_trips.percentile(0.99);
  return summary;
}

std::string summary_text(const LoadSummary& s) {
  const LoadProgress& p = s.progress;
  const auto count = [](uint64_t value) { return static_cast<unsigned long long>(value); };
  std::string text;
  text += format_text("boxes                 %d\n", p.boxes);
  text +=
      format_text("downloads done        %d of %d\n", p.downloads_completed, p.downloads_expected);
  text += format_text("downloads failed      %d\n", p.downloads_failed);
  for (const Failure failure : kEveryFailure) {
    const auto found = s.failures.find(failure);
    if (found != s.failures.end()) {
      text += format_text("  %s: %d\n", failure_label(failure), found->second);
    }
  }
  text += format_text("retries               %llu\n", count(p.retries));
  text += format_text("bytes                 %llu\n", count(p.bytes));
  text += format_text("seconds               %.3f\n", s.seconds);
  text += format_text("blocks per second     %.1f\n", s.blocks_per_second);
  text += format_text("megabytes per second  %.3f\n", s.megabytes_per_second);
  text += format_text("round trip p50        %u us\n", s.p50_us);
  text += format_text("round trip p99        %u us\n", s.p99_us);
  text += format_text("slowest download      %.3f s (box %d)\n", s.slowest_download_seconds,
                      s.slowest_download_box);
  text += format_text("slowest box           %d (%.3f s)\n", s.slowest_box, s.slowest_box_seconds);
  text += format_text("duplicate replies     %llu\n", count(s.duplicate_replies));
  text += format_text("corrupt replies       %llu\n", count(s.corrupt_replies));
  text += format_text("stray replies         %llu\n", count(s.stray_replies));
  text += format_text(
      "result downloads_completed=%d downloads_expected=%d downloads_failed=%d "
      "blocks_per_second=%.1f megabytes_per_second=%.3f p50_us=%u p99_us=%u retries=%llu "
      "corrupt_replies=%llu duplicate_replies=%llu slowest_download_seconds=%.3f "
      "failed_boxes=%d bytes=%llu slowest_box=%d slowest_seconds=%.3f\n",
      p.downloads_completed, p.downloads_expected, p.downloads_failed, s.blocks_per_second,
      s.megabytes_per_second, s.p50_us, s.p99_us, count(p.retries), count(s.corrupt_replies),
      count(s.duplicate_replies), s.slowest_download_seconds, p.failed_boxes, count(p.bytes),
      s.slowest_box, s.slowest_box_seconds);
  return text;
}

namespace {

// "812 B/s", "45.3 kB/s", "1.20 MB/s".
std::string rate_text(double bytes_per_second) {
  if (bytes_per_second >= 1e6) return format_text("%.2f MB/s", bytes_per_second / 1e6);
  if (bytes_per_second >= 1e3) return format_text("%.1f kB/s", bytes_per_second / 1e3);
  return format_text("%.0f B/s", bytes_per_second);
}

double rate_of(const TransferProgress& progress) {
  return progress.seconds > 0 ? static_cast<double>(progress.bytes_done) / progress.seconds : 0;
}

}  // namespace

std::string progress_bar(const TransferProgress& progress, int columns) {
  const uint64_t done = std::min(progress.bytes_done, progress.bytes_total);
  const uint64_t total = progress.bytes_total;
  const double rate = rate_of(progress);
  std::string left = "--:-- left";
  if (done == total) {
    left = "0:00 left";
  } else if (rate > 0) {
    const auto seconds = static_cast<long long>(static_cast<double>(total - done) / rate + 0.5);
    left = format_text("%lld:%02lld left", seconds / 60, seconds % 60);
  }
  const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
  // The most telling figures first: on a narrow terminal the last ones are left out.
  const std::vector<std::string> figures{
      format_text("%3d%%", percent),
      format_text("%llu/%llu bytes", static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(total)),
      rate_text(rate), left};
  // The last column stays empty: a line that fills it wraps on some terminals.
  const auto room = static_cast<std::size_t>(std::max(columns - 1, 1));
  std::string text;
  for (const std::string& figure : figures) {
    if (text.size() + 1 + figure.size() > room) break;
    text += " " + figure;
  }
  constexpr std::size_t kNarrowestBar = 10;
  if (text.size() + 2 + kNarrowestBar > room) {
    text.erase(0, text.find_first_not_of(' '));
    return "\r" + text.substr(0, room);
  }
  const std::size_t cells = room - text.size() - 2;
  const std::size_t filled = total == 0 ? cells : static_cast<std::size_t>(done * cells / total);
  return "\r[" + std::string(filled, '#') + std::string(cells - filled, '.') + "]" + text;
}

std::string progress_summary(const TransferProgress& progress) {
  return format_text("%llu of %llu bytes in %.1f s, %s\n",
                     static_cast<unsigned long long>(progress.bytes_done),
                     static_cast<unsigned long long>(progress.bytes_total), progress.seconds,
                     rate_text(rate_of(progress)).c_str());
}

}  // namespace velmorin::tools
