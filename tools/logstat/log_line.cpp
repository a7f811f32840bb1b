#include "tools/logstat/log_line.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <utility>

#include "common/calendar.h"
#include "common/text.h"
#include "image/image.h"
#include "protocol/box_identity.h"
#include "protocol/protocol.h"
#include "protocol/rollout_plan.h"
#include "table/upgrade_table.h"
#include "tools/common/arguments.h"

namespace velmorin::tools {
namespace {

// The value of each byte as a lowercase hexadecimal digit; 0xff for any other byte.
constexpr std::array<uint8_t, 256> kHexDigitValues = [] {
  std::array<uint8_t, 256> values{};
  values.fill(0xff);
  for (int digit = 0; digit < 10; ++digit) values['0' + digit] = static_cast<uint8_t>(digit);
  for (int digit = 0; digit < 6; ++digit) values['a' + digit] = static_cast<uint8_t>(10 + digit);
  return values;
}();

// Lowercase hexadecimal digits, as printf's %0Nx writes them (the caller takes N of them): false
// for any other byte. A plain value and a flag, since this runs three times a request line.
bool fixed_hex(std::string_view text, uint32_t& value) {
  value = 0;
  uint8_t invalid = 0;
  for (const char c : text) {
    const uint8_t digit = kHexDigitValues[static_cast<unsigned char>(c)];
    invalid |= digit & 0xf0;
    value = value << 4 | (digit & 0x0f);
  }
  return invalid == 0;
}

// A signed decimal as printf writes it: no plus sign, no leading zeros, no "-0". With
// `width` 2 it is %02d's form, where 0 to 9 have one leading zero.
std::optional<int64_t> canonical_integer(std::string_view text, int64_t low, int64_t high,
                                         std::size_t width = 1) {
  const bool negative = text.starts_with('-');
  const std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  int64_t magnitude = 0;
  std::size_t significant = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    if (significant > 0 || c != '0') ++significant;
    magnitude = magnitude * 10 + (c - '0');
  }
  // printf pads with zeros up to the width, the sign counting towards it.
  const std::size_t sign = negative ? 1 : 0;
  const std::size_t least_digits = width > sign + 1 ? width - sign : 1;
  if (digits.size() != std::max(significant, least_digits) || (negative && magnitude == 0)) {
    return std::nullopt;
  }
  const int64_t value = negative ? -magnitude : magnitude;
  if (value < low || value > high) return std::nullopt;
  return value;
}

// A time stamp as the server writes it, which may say it does not know the time: true when
// `text` is one, with `known` telling whether `seconds` holds its time.
bool parse_stamp(std::string_view text, int64_t& seconds, bool& known) {
  if (text == kUnknownTime) {
    known = false;
    return true;
  }
  // Lines of one second share their stamp: the last one read is kept, one per thread, so that
  // most stamps cost a comparison. This cache is the only state the reader keeps.
  thread_local std::array<char, kTimeStampBytes> last_text{};
  thread_local int64_t last_seconds = 0;
  thread_local bool last_known = false;
  if (text.size() == kTimeStampBytes && last_known &&
      std::equal(text.begin(), text.end(), last_text.begin())) {
    seconds = last_seconds;
    known = true;
    return true;
  }
  const auto parsed = parse_time_stamp(text);
  if (!parsed) return false;
  std::copy(text.begin(), text.end(), last_text.begin());
  last_seconds = *parsed;
  last_known = true;
  seconds = *parsed;
  known = true;
  return true;
}

// Sets a line's time from a stamp's two parts.
void set_time(LogLine& line, int64_t seconds, bool known) {
  if (known) {
    line.time = seconds;
  } else {
    line.time.reset();
  }
}

// Removes one "<time stamp> <address> " prefix of a control request line from the front of
// `line` into `prefix`; false when there is none.
bool skip_request_prefix(std::string_view& line, OpenPrefix& prefix) {
  for (const std::size_t stamp_bytes : {kTimeStampBytes, kUnknownTime.size()}) {
    if (line.size() <= stamp_bytes || line[stamp_bytes] != ' ') continue;
    int64_t seconds = 0;
    bool known = false;
    if (!parse_stamp(line.substr(0, stamp_bytes), seconds, known)) continue;
    const std::string_view rest = line.substr(stamp_bytes + 1);
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return false;
    const auto address = parse_ipv4(rest.substr(0, space));
    if (!address) return false;
    prefix.time = seconds;
    prefix.time_known = known;
    prefix.address = *address;
    prefix.present = true;
    line = rest.substr(space + 1);
    return true;
  }
  return false;
}

// A begin or done line of `form`, without its line end; false for any other text.
bool parse_download(std::string_view rest, const DownloadLineForm& form, LogEvent event,
                    LogLine& line) {
  if (!rest.starts_with(form.head) || !rest.ends_with(form.tail)) return false;
  rest.remove_prefix(form.head.size());
  rest.remove_suffix(form.tail.size());
  const std::size_t open = rest.rfind(kDownloadLineStamp);
  int64_t seconds = 0;
  bool known = false;
  if (open == std::string_view::npos ||
      !parse_stamp(rest.substr(open + kDownloadLineStamp.size()), seconds, known)) {
    return false;
  }
  rest = rest.substr(0, open);
  const std::size_t to = rest.rfind(kDownloadLineTo);
  if (to == std::string_view::npos) return false;
  const auto address = parse_ipv4(rest.substr(to + kDownloadLineTo.size()));
  const auto option = parse_kind_label(rest.substr(0, to));
  if (!address || !option) return false;
  line.event = event;
  set_time(line, seconds, known);
  line.address = *address;
  line.option_number = *option;
  return true;
}

// The detail of a control request as request_detail_line writes it, without its line end.
bool parse_detail(std::string_view text, const OpenPrefix& prefix, LogLine& line) {
  if (!prefix.present || !text.starts_with(kRequestDetailHead) || text.size() < 28 ||
      text[11] != ' ' || text.substr(12, 2) != "S=" || text[18] != ' ' ||
      text.substr(19, 2) != "V=" || text[25] != ' ' || text.substr(26, 2) != "T=") {
    return false;
  }
  uint32_t hardware = 0;
  uint32_t type = 0;
  uint32_t version = 0;
  const bool digits = fixed_hex(text.substr(3, 8), hardware) &&
                      fixed_hex(text.substr(14, 4), type) && fixed_hex(text.substr(21, 4), version);
  const std::string_view after_kind = text.substr(28);
  const std::size_t quote = after_kind.find(" '");
  if (!digits || quote == std::string_view::npos || !after_kind.ends_with('\'') ||
      after_kind.size() < quote + 3) {
    return false;
  }
  const auto kind =
      canonical_integer(after_kind.substr(0, quote), std::numeric_limits<int32_t>::min(),
                        std::numeric_limits<int32_t>::max(), 2);
  if (!kind) return false;
  const std::string_view escaped = after_kind.substr(quote + 2, after_kind.size() - quote - 3);
  // The box's text as received, for the name to be cut as the server cuts it. Most texts hold
  // no escape and are read in place.
  const bool plain = std::all_of(escaped.begin(), escaped.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x20 || byte == '\t') && byte < 0x7f && byte != '\\';
  });
  std::optional<std::string> received;
  if (!plain) {
    received = unescaped_text(escaped);
    if (!received) return false;
  }
  line.event = LogEvent::request;
  set_time(line, prefix.time, prefix.time_known);
  line.address = prefix.address;
  line.hardware = hardware;
  line.software_type = static_cast<uint16_t>(type);
  line.version = static_cast<uint16_t>(version);
  line.kind = static_cast<uint32_t>(static_cast<int32_t>(*kind));
  line.name = own_box_name(plain ? escaped : std::string_view(*received));
  return true;
}

// "none", "testok" or a descriptor, whose data port is kept.
bool parse_answer(std::string_view text, LogLine& line) {
  if (text == kNoUpgradeAnswer) {
    line.answer = Answer::none;
  } else if (text == kTestAnswer) {
    line.answer = Answer::testok;
  } else if (const auto target = decode_descriptor(text)) {
    line.answer = Answer::descriptor;
    line.data_port = target->port;
  } else {
    return false;
  }
  line.event = LogEvent::answer;
  return true;
}

// "Data stream 0 port: 40001" (a port of -1 when none was free).
bool parse_data_stream(std::string_view text, LogLine& line) {
  text.remove_prefix(kDataStreamLineHead.size());
  const std::size_t port_at = text.find(kDataStreamLinePort);
  if (port_at == std::string_view::npos) return false;
  const auto index =
      canonical_integer(text.substr(0, port_at), 0, std::numeric_limits<int32_t>::max());
  const auto port = canonical_integer(text.substr(port_at + kDataStreamLinePort.size()), -1, 65535);
  if (!index || !port) return false;
  line.event = LogEvent::data_stream;
  line.stream_index = static_cast<uint32_t>(*index);
  line.data_port = static_cast<int32_t>(*port);
  return true;
}

// "image found: code -- corvana.h323.v2.4": the kind and the version of the image loaded.
bool parse_image_found(std::string_view text, LogLine& line) {
  text.remove_prefix(kImageFoundLineHead.size());
  const std::size_t separator = text.find(kImageFoundLineSeparator);
  if (separator == std::string_view::npos) return false;
  const auto option_number = parse_kind_label(text.substr(0, separator));
  const auto version =
      parse_label_version(text.substr(separator + kImageFoundLineSeparator.size()));
  if (!option_number || !version) return false;
  line.event = LogEvent::image_found;
  line.option_number = *option_number;
  line.version = *version;
  return true;
}

// A line without a request prefix; false when it is none the server prints.
bool parse_unprefixed(std::string_view text, LogLine& line) {
  if (text == kServerReadyLine) {
    line.event = LogEvent::server_ready;
    return true;
  }
  if (text.starts_with(kBeginLine.head)) {
    return parse_download(text, kBeginLine, LogEvent::begin, line);
  }
  if (text.starts_with(kDoneLine.head)) {
    return parse_download(text, kDoneLine, LogEvent::done, line);
  }
  if (text.starts_with(kAnswerLineHead) && text.ends_with(kAnswerLineTail)) {
    return parse_answer(text.substr(kAnswerLineHead.size(),
                                    text.size() - kAnswerLineHead.size() - kAnswerLineTail.size()),
                        line);
  }
  if (text.starts_with(kDataStreamLineHead)) return parse_data_stream(text, line);
  if (text.starts_with(kImageFoundLineHead)) return parse_image_found(text, line);
  if (text.starts_with(kOutputBlockedHead) && text.ends_with(kOutputBlockedTail)) {
    const auto count = canonical_integer(
        text.substr(kOutputBlockedHead.size(),
                    text.size() - kOutputBlockedHead.size() - kOutputBlockedTail.size()),
        1, std::numeric_limits<int32_t>::max());
    if (!count) return false;
    line.event = LogEvent::output_blocked;
    line.dropped_lines = *count;
    return true;
  }
  // Last: decision lines are rare, and every line that gets this far is read once more.
  if (auto timed = parse_plan_decision_line(text)) {
    line.event = LogEvent::plan_decision;
    line.time = timed->time;
    line.plan = std::make_shared<const PlanDecision>(std::move(timed->decision));
    return true;
  }
  return false;
}

}  // namespace

void parse_log_line_into(std::string_view text, OpenPrefix& open, LogLine& line) {
  if (text.ends_with('\r')) text.remove_suffix(1);
  OpenPrefix prefix;
  prefix.time = open.time;
  prefix.time_known = open.time_known;
  prefix.address = open.address;
  prefix.present = open.present;
  bool prefixed = false;
  while (skip_request_prefix(text, prefix)) prefixed = true;
  if (text.starts_with(" H=")) {
    // Printed alone, a detail line belongs to the prefix left open before it.
    if (!parse_detail(text, prefix, line)) line = LogLine{};
    open.present = false;
    return;
  }
  if (!parse_unprefixed(text, line)) {
    line = LogLine{};
    return;
  }
  if (line.event == LogEvent::output_blocked) {
    // The requests whose prefixes a loss notice completes print nothing more on this line's
    // stream: they count for nothing, and no detail printed alone later belongs to them.
    if (prefixed) open.present = false;
    return;
  }
  // Only another message completing the prefix leaves the request's detail to come alone.
  if (prefixed) {
    open.time = prefix.time;
    open.time_known = prefix.time_known;
    open.address = prefix.address;
    open.present = true;
  }
}

LogLine parse_log_line_after(std::string_view text, OpenPrefix& open) {
  LogLine line;
  parse_log_line_into(text, open, line);
  return line;
}

LogLine parse_log_line(std::string_view line) {
  OpenPrefix none;
  return parse_log_line_after(line, none);
}

}  // namespace velmorin::tools
