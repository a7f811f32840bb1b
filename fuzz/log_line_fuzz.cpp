// Any bytes as a server's log: every line the reader takes for an event must be exactly what the
// server prints for that event, so printing the event again with the server's own code gives the
// line back, request prefixes in front included; and the whole input, read as a log, must give
// reports without a crash, with JSON that parses.
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/text.h"
#include "fuzz_check.h"
#include "image/image.h"
#include "protocol/protocol.h"
#include "protocol/rollout_plan.h"
#include "server/output.h"
#include "tools/common/arguments.h"
#include "tools/logstat/log_line.h"
#include "tools/logstat/logstat.h"
#include "tools/logstat/logstat_output.h"

namespace {

using velmorin::fuzzing::require;
using namespace velmorin;
using namespace velmorin::tools;

// The stamp the server writes for a time the reader read, or for no time.
std::string server_stamp(const std::optional<int64_t>& seconds) {
  if (!seconds) return std::string(kUnknownTime);
  return format_time_stamp(calendar_time(*seconds));
}

// True when `front` is nothing but request prefixes, each exactly the one the server writes for
// the time and address it names.
bool is_prefix_chain(std::string_view front) {
  while (!front.empty()) {
    const bool unknown = front.starts_with(kUnknownTime);
    const std::size_t stamp_bytes = unknown ? kUnknownTime.size() : kTimeStampBytes;
    const std::size_t address_end = front.find(' ', stamp_bytes + 1);
    if (front.size() <= stamp_bytes || address_end == std::string_view::npos) return false;
    const auto seconds = parse_time_stamp(front.substr(0, stamp_bytes));
    const auto address = parse_ipv4(front.substr(stamp_bytes + 1, address_end - stamp_bytes - 1));
    if ((!unknown && !seconds) || !address) return false;
    const std::string prefix = request_prefix(server_stamp(seconds), *address);
    if (!front.starts_with(prefix)) return false;
    front.remove_prefix(prefix.size());
  }
  return true;
}

void check_line(std::string_view line) {
  const LogLine parsed = parse_log_line(line);
  // The reader ignores one carriage return at the end of a line, no more.
  if (line.ends_with('\r')) line.remove_suffix(1);
  switch (parsed.event) {
    case LogEvent::begin:
    case LogEvent::done: {
      // Request prefixes may stand in front; the line ends with the download line itself.
      std::string own;
      append_download_line(own, parsed.event == LogEvent::begin ? kBeginLine : kDoneLine,
                           parsed.option_number, parsed.address, server_stamp(parsed.time));
      own.pop_back();  // the line end
      require(line.ends_with(own) && is_prefix_chain(line.substr(0, line.size() - own.size())));
      break;
    }
    case LogEvent::request: {
      std::string detail = request_detail_line(
          parsed.hardware, uint32_t{parsed.software_type} << 16 | parsed.version, parsed.kind, "");
      detail.resize(detail.size() - 2);  // up to the text's opening quote
      // The request's own prefix stands right before its detail, others' before that.
      const std::string own = request_prefix(server_stamp(parsed.time), parsed.address);
      const std::size_t at = line.find(detail);
      require(at != std::string_view::npos && at >= own.size() &&
              line.substr(at - own.size(), own.size()) == own &&
              is_prefix_chain(line.substr(0, at - own.size())) && line.ends_with('\''));
      break;
    }
    case LogEvent::output_blocked: {
      // Request prefixes left open may stand in front; they count for nothing.
      require(parsed.dropped_lines >= 1 &&
              parsed.dropped_lines <= std::numeric_limits<int32_t>::max() && !parsed.time &&
              parsed.address == 0);
      const std::string notice = output_blocked_notice(static_cast<int>(parsed.dropped_lines));
      require(line.ends_with(notice) &&
              is_prefix_chain(line.substr(0, line.size() - notice.size())));
      break;
    }
    case LogEvent::server_ready:
      require(line.ends_with(kServerReadyLine));
      break;
    case LogEvent::answer:
      require(line.ends_with(kAnswerLineTail));
      break;
    case LogEvent::data_stream: {
      std::string own = data_stream_line(parsed.stream_index, parsed.data_port);
      own.pop_back();  // the line end
      require(line.ends_with(own) && is_prefix_chain(line.substr(0, line.size() - own.size())));
      break;
    }
    case LogEvent::image_found: {
      // The label's model and type are not kept; its kind and version are what the line says.
      const std::string head = std::string(kImageFoundLineHead) +
                               kind_label(parsed.option_number) +
                               std::string(kImageFoundLineSeparator);
      const std::size_t at = line.find(head);
      require(at != std::string_view::npos && is_prefix_chain(line.substr(0, at)) &&
              parse_label_version(line.substr(at + head.size())) == parsed.version);
      break;
    }
    case LogEvent::plan_decision: {
      // Request prefixes left open may stand in front of a decision as of any other line.
      require(parsed.plan != nullptr);
      std::string own = plan_decision_line(server_stamp(parsed.time), *parsed.plan);
      own.pop_back();  // the line end
      require(line.ends_with(own) && is_prefix_chain(line.substr(0, line.size() - own.size())));
      break;
    }
    case LogEvent::other:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view rest = input;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    check_line(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }

  LogTally tally;
  LineSplitter lines;
  const auto add = [&tally](std::string_view line) { tally.add_line(line); };
  lines.feed(input, add);
  lines.end(add);
  tally.finish();
  std::ostringstream out;
  write_summary(out, tally);
  write_box_table(out, tally);
  write_boxes_csv(out, tally);
  write_metrics(out, tally, MetricsTimes{});
  write_html(out, tally);
  std::ostringstream json;
  write_json(json, tally, true);
  require(nlohmann::json::accept(json.str()));
  return 0;
}
