/*
 * Carries one box through its downloads as a state machine: it asks the server, asks the data port
 * for the image length, fetches the blocks in turn, checks the body, and starts again until the
 * planned number of downloads has ended. It opens no socket and reads no clock. start, on_datagram
 * and on_deadline take the time as an argument and return true when outgoing_ is to be sent to
 * destination_, false when there is nothing to send. One request is outstanding at a time, and
 * sent_at_, tries_ and deadline_ describe it. The counters gathered on the way are added up over
 * the boxes by summarize and printed by summary_text.
 */
#include "tools/box_session.h"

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

// Accepts a well-formed block reply whichever block it carries: 0 is just an index to decode
// against, and a reply for another block yields other_index, which counts as well. on_info uses
// this to tell a leftover of the previous download from the length it waits for.
bool is_sound_block_reply(std::span<const uint8_t> datagram) {
  const BlockReplyVerdict verdict = decode_block_reply(datagram, 0).verdict;
  return verdict == BlockReplyVerdict::valid || verdict == BlockReplyVerdict::other_index;
}

// The value below which `share` of the sorted values lie (nearest rank); 0 when there are none.
uint32_t percentile(std::vector<uint32_t>& values, double share) {
  if (values.empty()) return 0;
  // For 5 values and a share of 0.50, 2.5 is rounded up to rank 3, which is index 2, the median.
  // The clamp keeps a share of 0 from giving index -1.
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
  const auto at = values.begin() +
                  static_cast<std::ptrdiff_t>(std::clamp<std::size_t>(rank, 1, values.size()) - 1);
  // Places the wanted value without sorting the rest. The caller's vector is reordered but keeps
  // its values, so summarize can use it for a second percentile.
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

}  // namespace

// The request and the timer are built from plan_, not from plan, which has been moved from by
// then. Members are initialised in the order the class declares them, so plan_ has to be declared
// before control_request_ and timer_.
BoxSession::BoxSession(BoxPlan plan, AddressResolver resolve)
    : plan_(std::move(plan)),
      resolve_(std::move(resolve)),
      control_request_(encode_control_request(plan_.request)),
      timer_(plan_.limits.fixed_timeout) {}

const char* failure_label(Failure failure) {
  switch (failure) {
    case Failure::no_control_answer:
      return "no answer to the control request";
    case Failure::offered_nothing:
      return "the server offered nothing";
    case Failure::no_data_answer:
      return "no answer from the data port";
    case Failure::unfitting_reply:
      return "a reply that does not fit the request";
    case Failure::unusable_offer:
      return "an offer the box cannot use";
    case Failure::corrupt_body:
      return "the downloaded body is corrupt";
    case Failure::body_differs:
      return "the body differs from the image";
    case Failure::time_limit:
      return "stopped by the time limit";
    case Failure::no_memory:
      return "no memory for the body";
  }
  // Reached only by a value outside the enumerators above. With no default label, compilers can
  // warn when a new Failure has no text here.
  return "unknown";
}

bool BoxSession::start(Clock::time_point now) { return ask(now); }

// The time limit can cut a wait short: with a limit of 10 s and a request sent at 9.5 s with a
// time-out of 1 s, the box is due at 10 s and not at 10.5 s.
Clock::time_point BoxSession::deadline() const {
  if (!plan_.download_time_limit) return deadline_;
  return std::min(deadline_, download_started_at_ + *plan_.download_time_limit);
}

// Begins a download, the first or a later one. The start time is set anew, so the time limit and
// the slowest download count from the control request and apply to each download separately.
bool BoxSession::ask(Clock::time_point now) {
  stage_ = Stage::asking;
  download_started_at_ = now;
  return send_new(control_request_, plan_.server, now);
}

// Makes a request the outstanding one. Its bytes are copied, so the caller's buffer may go at once
// and a resend repeats them exactly. The return value is true in each case, so that callers can
// pass it on as "something to send".
bool BoxSession::send_new(std::span<const uint8_t> request, platform::Ipv4Endpoint to,
                          Clock::time_point now) {
  outgoing_.assign(request.begin(), request.end());
  destination_ = to;
  tries_ = 1;
  sent_at_ = now;
  deadline_ = now + timer_.timeout();
  return true;
}

// To be called once deadline() has passed: it does not compare now with deadline_, so an early
// call would count as a time-out.
bool BoxSession::on_deadline(Clock::time_point now) {
  if (finished()) return false;
  // Tested before the retries, so a download that reaches its limit is reported as such even if
  // its tries ran out at the same moment.
  if (plan_.download_time_limit && now >= download_started_at_ + *plan_.download_time_limit) {
    return fail(now, Failure::time_limit,
                format_text("stopped by the time limit of %lld s",
                            static_cast<long long>(plan_.download_time_limit->count())));
  }
  const int retries =
      stage_ == Stage::asking ? plan_.limits.control_retries : plan_.limits.data_retries;
  // tries_ includes the first sending. With 3 retries, the time-outs at tries_ 1, 2 and 3 send
  // again, and the one at 4 gives up, after four sendings.
  if (tries_ > retries) {
    return fail(now, stage_ == Stage::asking ? Failure::no_control_answer : Failure::no_data_answer,
                format_text("no answer from %s to %s after %d tries",
                            endpoint_text(destination_).c_str(), what_is_asked().c_str(), tries_));
  }
  ++tries_;
  ++counters_.retries;
  // The timer has to hear of the resend before timeout() is read, or a back-off would take effect
  // one sending late.
  timer_.on_resend();
  sent_at_ = now;
  deadline_ = now + timer_.timeout();
  return true;
}

bool BoxSession::on_datagram(std::span<const uint8_t> datagram, platform::Ipv4Endpoint sender,
                             Clock::time_point now) {
  // Only the endpoint asked last can move the download on. Anything else is counted and leaves the
  // stage, the deadline and the tries as they were.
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
  if (!answer) return corrupt(now, "a damaged answer to the control request");
  note_round_trip(now);
  answer_ = *answer;
  // The test kind ends here: "testok" completes the download without a data port or a body.
  if (plan_.request.kind == kTestKind) {
    if (answer_ == "testok") return download_complete(now);
    return fail(now, Failure::unfitting_reply,
                "the server answered \"" + answer_ + "\" to the test kind, not \"testok\"");
  }
  if (answer_ == "none") {
    return fail(now, Failure::offered_nothing,
                "the server offers no image to this box (answer \"none\")");
  }
  const std::optional<DescriptorTarget> target = decode_descriptor(answer_);
  if (!target) {
    return fail(now, Failure::unfitting_reply,
                "the server's answer \"" + answer_ + "\" names no data port");
  }
  // A data host from the plan replaces the announced address and spares the lookup; the port is
  // still taken from the descriptor.
  const std::optional<uint32_t> address =
      plan_.data_host ? plan_.data_host : resolve_(target->address);
  if (!address) {
    return fail(now, Failure::unusable_offer,
                "the address \"" + target->address +
                    "\" the server announced cannot be resolved; --data-host can replace it");
  }
  data_endpoint_ = {*address, target->port};
  stage_ = Stage::sizing;
  // Index 0 with block size 0 asks for the image length, which on_info reads; requests for blocks
  // carry kBlockBytes instead.
  return send_new(encode_block_request(0, 0), data_endpoint_, now);
}

bool BoxSession::on_info(std::span<const uint8_t> datagram, Clock::time_point now) {
  // A late answer to a block request of the previous download.
  if (is_sound_block_reply(datagram)) {
    ++counters_.duplicate_replies;
    return false;
  }
  const std::optional<InfoReply> info = decode_info_reply(datagram);
  if (!info) return corrupt(now, "a damaged answer to the request for the image length");
  if (info->block_size != kBlockBytes) {
    return corrupt(now,
                   format_text("an image length answer with blocks of %u bytes", info->block_size));
  }
  note_round_trip(now);
  // Has to come before body_size_ is set, since the size is narrowed to a signed 32-bit number
  // just after.
  if (info->body_size > kMaxServedBodyBytes) {
    return fail(now, Failure::unusable_offer,
                format_text("the image of %u bytes is too large to download", info->body_size));
  }
  body_size_ = info->body_size;
  block_count_ = block_count_of(static_cast<int32_t>(body_size_));
  next_block_ = 0;
  body_.clear();
  stage_ = Stage::fetching;
  return request_next_block(now);
}

bool BoxSession::request_next_block(Clock::time_point now) {
  // next_block_ counts the blocks already stored, so equality means the last one is in. If
  // block_count_ is 0, the body goes to its check without a block being asked for.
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
      return corrupt(now, format_text("an answer of %zu bytes to %s", datagram.size(),
                                      what_is_asked().c_str()));
    case BlockReplyVerdict::sum_mismatch:
      return corrupt(now, "an answer with a wrong byte sum to " + what_is_asked());
    case BlockReplyVerdict::wrong_size:
      return corrupt(now, "an answer echoing another block size to " + what_is_asked());
  }
  // Has to come before the next request is sent, because send_new overwrites the sent_at_ and
  // tries_ it reads.
  note_round_trip(now);
  // Only what has arrived is held: a server that claims a large body costs a box nothing until
  // it sends the blocks.
  const std::size_t wanted = std::min<std::size_t>(kBlockBytes, body_size_ - body_.size());
  // The last block is cut to what the body still lacks: 2500 bytes arrive as 1024, 1024 and 452.
  // When memory runs out, insert leaves body_ unchanged, so the size in the message is what was
  // really held.
  try {
    body_.insert(body_.end(), check.data.begin(), check.data.begin() + wanted);
  } catch (const std::bad_alloc&) {
    return fail(now, Failure::no_memory,
                format_text("the box cannot hold the body: no memory for %zu more bytes after %zu",
                            wanted, body_.size()));
  }
  ++counters_.blocks_received;
  ++next_block_;
  return request_next_block(now);
}

// The body's own magic and sum are checked before any comparison, so a damaged body is reported as
// corrupt and not as differing from the image.
bool BoxSession::body_received(Clock::time_point now) {
  body_check_ = verify_image_body(body_, static_cast<int32_t>(body_size_));
  switch (body_check_.verdict) {
    case BodyVerdict::valid:
      break;
    case BodyVerdict::unknown_magic:
      return fail(now, Failure::corrupt_body,
                  "the downloaded body is corrupt: it does not begin with a known magic");
    case BodyVerdict::sum_mismatch:
      return fail(now, Failure::corrupt_body,
                  format_text("the downloaded body is corrupt: it carries the sum 0x%08x but its "
                              "bytes sum to 0x%08x",
                              body_check_.stored_sum, body_check_.computed_sum));
  }
  if (plan_.expected_body) {
    const std::vector<uint8_t>& expected = *plan_.expected_body;
    const auto [differs, _] =
        std::mismatch(body_.begin(), body_.end(), expected.begin(), expected.end());
    // Both tests are needed. mismatch stops at the shorter range, so a body that is a mere
    // beginning of the image shows no difference: 1000 matching bytes of 1024 are caught by the
    // size alone.
    if (differs != body_.end() || body_.size() != expected.size()) {
      return fail(now, Failure::body_differs,
                  format_text("the body differs from the image: %zu bytes received, %zu "
                              "expected, the first difference at byte %td",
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
  // Taken before ask() sets the start time anew. Failed downloads count towards the slowest one
  // too.
  const Clock::duration took = now - download_started_at_;
  if (took > counters_.slowest_download) counters_.slowest_download = took;
  // Failed downloads use up the plan like completed ones: with 3 planned, one completed and one
  // failed leave one to go. A single failure is enough for the box to end as failed.
  if (counters_.downloads_completed + counters_.downloads_failed < plan_.downloads) return ask(now);
  stage_ = counters_.downloads_failed == 0 ? Stage::done : Stage::failed;
  return false;
}

bool BoxSession::corrupt(Clock::time_point now, std::string what) {
  ++counters_.corrupt_replies;
  return fail(now, Failure::unfitting_reply,
              "corrupt reply from " + endpoint_text(destination_) + ": " + what);
}

// Ends the current download, not necessarily the box: the result is true when a further download
// has begun. failure_ keeps the latest reason only, while the counters keep a tally of each kind.
// The failure is counted first, because download_ended compares the counts with the plan.
bool BoxSession::fail(Clock::time_point now, Failure failure, std::string why) {
  ++counters_.downloads_failed;
  ++counters_.failures[failure];
  failure_ = std::move(why);
  return download_ended(now);
}

void BoxSession::note_round_trip(Clock::time_point now) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - sent_at_);
  // The time runs from the latest sending. The flag tells the timer that the request was sent more
  // than once, so the answer may belong to an earlier sending.
  timer_.on_answer(micros, tries_ > 1);
  // A negative time would turn into a huge number when cast to unsigned, hence the floor of 0.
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

LoadSummary summarize(std::span<const BoxSession> boxes, double seconds) {
  LoadSummary summary;
  summary.boxes = static_cast<int>(boxes.size());
  summary.seconds = seconds;
  std::vector<uint32_t> round_trips;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const BoxCounters& counters = boxes[i].counters();
    summary.downloads_expected += boxes[i].plan().downloads;
    summary.downloads_completed += counters.downloads_completed;
    summary.downloads_failed += counters.downloads_failed;
    for (const auto& [failure, count] : counters.failures) summary.failures[failure] += count;
    summary.blocks += counters.blocks_received;
    summary.retries += counters.retries;
    summary.corrupt_replies += counters.corrupt_replies;
    summary.duplicate_replies += counters.duplicate_replies;
    summary.stray_replies += counters.stray_replies;
    const double slowest = std::chrono::duration<double>(counters.slowest_download).count();
    // A tie stays with the earlier box. Boxes are numbered from 1 in the report.
    if (slowest > summary.slowest_download_seconds) {
      summary.slowest_download_seconds = slowest;
      summary.slowest_download_box = static_cast<int>(i) + 1;
    }
    round_trips.insert(round_trips.end(), counters.round_trips_us.begin(),
                       counters.round_trips_us.end());
  }
  if (seconds > 0) {
    summary.blocks_per_second = static_cast<double>(summary.blocks) / seconds;
    // Each block counts as a full kBlockBytes, a shorter last one too, and a megabyte is 1e6
    // bytes: 500 blocks of 1024 bytes per second give 0.512.
    summary.megabytes_per_second = summary.blocks_per_second * kBlockBytes / 1e6;
  }
  summary.p50_us = percentile(round_trips, 0.50);
  summary.p99_us = percentile(round_trips, 0.99);
  return summary;
}

std::string summary_text(const LoadSummary& s) {
  std::string text;
  text += format_text("boxes                 %d\n", s.boxes);
  text +=
      format_text("downloads completed   %d of %d\n", s.downloads_completed, s.downloads_expected);
  text += format_text("downloads failed      %d\n", s.downloads_failed);
  for (const auto& [failure, count] : s.failures) {
    text += format_text("  %s: %d\n", failure_label(failure), count);
  }
  text += format_text("seconds               %.3f\n", s.seconds);
  text += format_text("blocks per second     %.1f\n", s.blocks_per_second);
  text += format_text("megabytes per second  %.3f\n", s.megabytes_per_second);
  text += format_text("round trip p50        %u us\n", s.p50_us);
  text += format_text("round trip p99        %u us\n", s.p99_us);
  text += format_text("slowest download      %.3f s (box %d)\n", s.slowest_download_seconds,
                      s.slowest_download_box);
  text += format_text("retries               %llu\n", static_cast<unsigned long long>(s.retries));
  text += format_text("duplicate replies     %llu\n",
                      static_cast<unsigned long long>(s.duplicate_replies));
  text += format_text("corrupt replies       %llu\n",
                      static_cast<unsigned long long>(s.corrupt_replies));
  text +=
      format_text("stray replies         %llu\n", static_cast<unsigned long long>(s.stray_replies));
  // One line of key=value words for scripts, which depend on the names; the lines above it are for
  // people.
  text += format_text(
      "result downloads_completed=%d downloads_expected=%d downloads_failed=%d "
      "blocks_per_second=%.1f megabytes_per_second=%.3f p50_us=%u p99_us=%u retries=%llu "
      "corrupt_replies=%llu duplicate_replies=%llu slowest_download_seconds=%.3f\n",
      s.downloads_completed, s.downloads_expected, s.downloads_failed, s.blocks_per_second,
      s.megabytes_per_second, s.p50_us, s.p99_us, static_cast<unsigned long long>(s.retries),
      static_cast<unsigned long long>(s.corrupt_replies),
      static_cast<unsigned long long>(s.duplicate_replies), s.slowest_download_seconds);
  return text;
}

// Begins with a carriage return and has no line end, so each call draws over the last on a
// terminal. With 3 of 8 blocks and a width of 20, 7 places are filled and 37% is shown, both
// rounded down. A total of 0 counts as finished.
std::string progress_bar(uint64_t done, uint64_t total, int width) {
  // Keeps done from exceeding total, which would make width - filled negative below.
  const uint64_t shown = std::min(done, total);
  const auto filled = static_cast<int>(total == 0 ? width : shown * width / total);
  const auto percent = static_cast<int>(total == 0 ? 100 : shown * 100 / total);
  return format_text("\r[%s%s] %3d%% %llu/%llu blocks", std::string(filled, '#').c_str(),
                     std::string(width - filled, '.').c_str(), percent,
                     static_cast<unsigned long long>(shown),
                     static_cast<unsigned long long>(total));
}

}  // namespace velmorin::tools
