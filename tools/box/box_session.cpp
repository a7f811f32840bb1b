#include "tools/box/box_session.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "common/bytes.h"
#include "common/text.h"
#include "table/upgrade_table.h"

namespace velmorin::tools {
namespace {

std::string endpoint_text(platform::Ipv4Endpoint endpoint) {
  return dotted_address(endpoint.address) + ":" + std::to_string(endpoint.port);
}

bool is_sound_block_reply(std::span<const uint8_t> datagram) {
  const BlockReplyVerdict verdict = decode_block_reply(datagram, 0).verdict;
  return verdict == BlockReplyVerdict::valid || verdict == BlockReplyVerdict::other_index;
}

// The value below which `share` of the sorted values lie (nearest rank); 0 when there are none.
uint32_t percentile(std::vector<uint32_t>& values, double share) {
  if (values.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
  const auto at = values.begin() +
                  static_cast<std::ptrdiff_t>(std::clamp<std::size_t>(rank, 1, values.size()) - 1);
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

}  // namespace

BoxSession::BoxSession(BoxPlan plan, AddressResolver resolve)
    : plan_(std::move(plan)),
      resolve_(std::move(resolve)),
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
  };
  for (const Label& label : kLabels) {
    if (label.failure == failure) return label.text;
  }
  return "no failure";
}

bool BoxSession::start(Clock::time_point now) {
  started_at_ = now;
  return ask(now);
}

Clock::time_point BoxSession::deadline() const {
  if (!plan_.download_time_limit) return deadline_;
  return std::min(deadline_, download_started_at_ + *plan_.download_time_limit);
}

bool BoxSession::ask(Clock::time_point now) {
  stage_ = Stage::asking;
  download_started_at_ = now;
  return send_new(control_request_, plan_.server, now);
}

bool BoxSession::send_new(std::span<const uint8_t> request, platform::Ipv4Endpoint to,
                          Clock::time_point now) {
  outgoing_.assign(request.begin(), request.end());
  destination_ = to;
  tries_ = 1;
  sent_at_ = now;
  deadline_ = now + timer_.timeout();
  return true;
}

bool BoxSession::on_deadline(Clock::time_point now) {
  if (finished()) return false;
  if (plan_.download_time_limit && now >= download_started_at_ + *plan_.download_time_limit) {
    return fail(now, Failure::time_limit,
                format_text(" of %lld s", static_cast<long long>(plan_.download_time_limit->count())));
  }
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
  sent_at_ = now;
  deadline_ = now + timer_.timeout();
  return true;
}

bool BoxSession::on_datagram(std::span<const uint8_t> datagram, platform::Ipv4Endpoint sender,
                             Clock::time_point now) {
  if (sender != destination_ || finished()) {
    // The answer to a control request repeated by the network or sent again too early arrives
    // after the box has moved on to the data port.
    if (sender == plan_.server && decode_control_reply(datagram)) {
      ++counters_.duplicate_replies;
    } else {
      ++counters_.stray_replies;
    }
    return false;
  }
  switch (stage_) {
    case Stage::asking:
      return on_answer(datagram, now);
    case Stage::sizing:
      return on_info(datagram, now);
    case Stage::fetching:
      return on_block(datagram, now);
    case Stage::done:
    case Stage::failed:
      break;
  }
  return false;
}

bool BoxSession::on_answer(std::span<const uint8_t> datagram, Clock::time_point now) {
  const std::optional<std::string> answer = decode_control_reply(datagram);
  if (!answer) return unfitting(now, "a damaged answer");
  note_round_trip(now);
  answer_ = *answer;
  if (plan_.request.kind == kTestKind) {
    if (answer_ == "testok") return download_complete(now);
    return unfitting(now, "the answer \"" + escaped_text(answer_) +
                              "\" to the test kind, not \"testok\"");
  }
  if (answer_ == "none") {
    return fail(now, Failure::offered_nothing, " to this box (answer \"none\")");
  }
  const std::optional<DescriptorTarget> target = decode_descriptor(answer_);
  if (!target) {
    return unfitting(now, "the answer \"" + escaped_text(answer_) + "\" names no data port");
  }
  if (!plan_.data_host && target->address.empty()) {
    return fail(now, Failure::unusable_offer,
                ": the server announced an empty address (\"" + escaped_text(answer_) +
                    "\"); --data-host can give one, or start the server with -h and its address");
  }
  const std::optional<uint32_t> address =
      plan_.data_host ? plan_.data_host : resolve_(target->address);
  if (!address) {
    return fail(now, Failure::unusable_offer,
                ": the address \"" + escaped_text(target->address) +
                    "\" the server announced cannot be resolved; --data-host can replace it");
  }
  data_endpoint_ = {*address, target->port};
  stage_ = Stage::sizing;
  return send_new(encode_block_request(0, 0), data_endpoint_, now);
}

bool BoxSession::on_info(std::span<const uint8_t> datagram, Clock::time_point now) {
  // A late answer to a block request of the previous download.
  if (is_sound_block_reply(datagram)) {
    ++counters_.duplicate_replies;
    return false;
  }
  const std::optional<InfoReply> info = decode_info_reply(datagram);
  if (!info) return unfitting(now, "a damaged answer");
  if (info->block_size != kBlockBytes) {
    return unfitting(now, format_text("an answer giving blocks of %u bytes", info->block_size));
  }
  note_round_trip(now);
  if (info->body_size > kMaxServedBodyBytes) {
    return fail(now, Failure::unusable_offer,
                format_text(": the image of %u bytes is too large to download", info->body_size));
  }
  body_size_ = info->body_size;
  block_count_ = block_count_of(static_cast<int32_t>(body_size_));
  next_block_ = 0;
  body_.clear();
  stage_ = Stage::fetching;
  return request_next_block(now);
}

bool BoxSession::request_next_block(Clock::time_point now) {
  if (next_block_ == block_count_) return body_received(now);
  return send_new(encode_block_request(static_cast<uint16_t>(next_block_), kBlockBytes),
                  data_endpoint_, now);
}

bool BoxSession::on_block(std::span<const uint8_t> datagram, Clock::time_point now) {
  // A late answer to a repeated request for the image length.
  if (decode_info_reply(datagram)) {
    ++counters_.duplicate_replies;
    return false;
  }
  const BlockReplyCheck check = decode_block_reply(datagram, static_cast<uint16_t>(next_block_));
  switch (check.verdict) {
    case BlockReplyVerdict::valid:
      break;
    case BlockReplyVerdict::other_index:
      // A late answer to an earlier request: the one asked for may still come.
      ++counters_.duplicate_replies;
      return false;
    case BlockReplyVerdict::wrong_length:
      return unfitting(now, format_text("an answer of %zu bytes", datagram.size()));
    case BlockReplyVerdict::sum_mismatch:
      return unfitting(now, "an answer with a wrong byte sum");
    case BlockReplyVerdict::wrong_size:
      return unfitting(now, "an answer echoing another block size");
  }
  note_round_trip(now);
  // Only what has arrived is held: a server that claims a large body costs a box nothing until
  // it sends the blocks.
  const std::size_t wanted = std::min<std::size_t>(kBlockBytes, body_size_ - body_.size());
  try {
    body_.insert(body_.end(), check.data.begin(), check.data.begin() + wanted);
  } catch (const std::bad_alloc&) {
    return fail(now, Failure::no_memory,
                format_text(": %zu more bytes cannot be held after %zu", wanted, body_.size()));
  }
  ++counters_.blocks_received;
  counters_.bytes_received += wanted;
  ++next_block_;
  return request_next_block(now);
}

bool BoxSession::body_received(Clock::time_point now) {
  body_check_ = verify_image_body(body_, static_cast<int32_t>(body_size_));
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
  if (plan_.expected_body) {
    const std::vector<uint8_t>& expected = *plan_.expected_body;
    const auto [differs, _] =
        std::mismatch(body_.begin(), body_.end(), expected.begin(), expected.end());
    if (differs != body_.end() || body_.size() != expected.size()) {
      return fail(now, Failure::body_differs,
                  format_text(": %zu bytes received, %zu expected, the first difference at "
                              "byte %td",
                              body_.size(), expected.size(), differs - body_.begin()));
    }
  }
  return download_complete(now);
}

bool BoxSession::download_complete(Clock::time_point now) {
  ++counters_.downloads_completed;
  return download_ended(now);
}

bool BoxSession::download_ended(Clock::time_point now) {
  const Clock::duration took = now - download_started_at_;
  if (took > counters_.slowest_download) counters_.slowest_download = took;
  if (counters_.downloads_completed + counters_.downloads_failed < plan_.downloads) return ask(now);
  stage_ = counters_.downloads_failed == 0 ? Stage::done : Stage::failed;
  finished_at_ = now;
  return false;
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

void BoxSession::note_round_trip(Clock::time_point now) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - sent_at_);
  timer_.on_answer(micros, tries_ > 1);
  counters_.round_trips_us.push_back(static_cast<uint32_t>(std::max<int64_t>(micros.count(), 0)));
}

std::string BoxSession::what_is_asked() const {
  switch (stage_) {
    case Stage::asking:
      return "the control request";
    case Stage::sizing:
      return "the request for the image length";
    case Stage::fetching:
      return format_text("the request for block %d", next_block_);
    case Stage::done:
    case Stage::failed:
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

LoadSummary summarize(std::span<const BoxSession> boxes, double seconds) {
  LoadSummary summary;
  summary.progress = progress_of(boxes);
  summary.seconds = seconds;
  std::vector<uint32_t> round_trips;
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
    round_trips.insert(round_trips.end(), counters.round_trips_us.begin(),
                       counters.round_trips_us.end());
    // Boxes that have not finished count as running for all of `seconds`.
    const double box_seconds = boxes[i].finished()
                                   ? std::chrono::duration<double>(boxes[i].run_time()).count()
                                   : seconds;
    if (summary.slowest_box == 0 || box_seconds > summary.slowest_box_seconds) {
      summary.slowest_box = static_cast<int>(i) + 1;
      summary.slowest_box_seconds = box_seconds;
    }
  }
  if (seconds > 0) {
    summary.blocks_per_second = static_cast<double>(summary.progress.blocks) / seconds;
    summary.megabytes_per_second = summary.blocks_per_second * kBlockBytes / 1e6;
  }
  summary.p50_us = percentile(round_trips, 0.50);
  summary.p99_us = percentile(round_trips, 0.99);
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
