// Any bytes as a server's log: every line the reader takes for an event must be exactly what the
// server prints for that event, so printing the event again gives the line back; and the whole
// input, read as a log, must give reports without a crash, with JSON that parses.
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/text.h"
#include "fuzz_check.h"
#include "image/image.h"
#include "tools/logstat/log_line.h"
#include "tools/logstat/logstat.h"
#include "tools/logstat/logstat_output.h"

namespace {

using velmorin::fuzzing::require;
using namespace velmorin;
using namespace velmorin::tools;

// The text inside "(...)" at the end of a download line, which must be a stamp of its time.
bool stamp_fits(std::string_view stamp, const std::optional<int64_t>& time) {
  if (stamp == "<time unknown>") return !time.has_value();
  return time.has_value() && parse_time_stamp(stamp) == time;
}

void check_line(std::string_view line) {
  const LogLine parsed = parse_log_line(line);
  // The reader ignores one carriage return at the end of a line, no more.
  if (line.ends_with('\r')) line.remove_suffix(1);
  switch (parsed.event) {
    case LogEvent::begin:
    case LogEvent::done: {
      const bool begin = parsed.event == LogEvent::begin;
      const std::string head = std::string(begin ? "Begin" : "Done") + " uploading " +
                               kind_label(parsed.option_number) + " to " +
                               dotted_address(parsed.address) + " (";
      const std::string_view tail = begin ? ") ..." : ")";
      // Request prefixes may stand in front; the line ends with the download line itself.
      const std::size_t at = line.rfind(head);
      require(at != std::string_view::npos && line.ends_with(tail));
      const std::string_view stamp =
          line.substr(at + head.size(), line.size() - at - head.size() - tail.size());
      require(stamp_fits(stamp, parsed.time));
      break;
    }
    case LogEvent::request: {
      const std::string detail =
          format_text(" H=%08x S=%04x V=%04x T=%02d '", parsed.hardware, parsed.software_type,
                      parsed.version, static_cast<int32_t>(parsed.kind));
      const std::string prefix = dotted_address(parsed.address) + " ";
      const std::size_t at = line.find(detail);
      require(at != std::string_view::npos && at >= prefix.size() &&
              line.substr(at - prefix.size(), prefix.size()) == prefix && line.ends_with('\''));
      break;
    }
    case LogEvent::output_blocked:
      require(line == format_text("output blocked: %lld lines dropped",
                                  static_cast<long long>(parsed.dropped_lines)));
      break;
    case LogEvent::server_ready:
      require(line.ends_with("Upgrade server ready..."));
      break;
    case LogEvent::answer:
      require(line.ends_with(">"));
      break;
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
  write_metrics(out, tally, std::nullopt);
  write_html(out, tally);
  std::ostringstream json;
  write_json(json, tally, true);
  require(nlohmann::json::accept(json.str()));
  return 0;
}
