#include "tools/logstat/log_line.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "common/calendar.h"
#include "common/text.h"
#include "tools/common/arguments.h"

namespace velmorin::tools {
namespace {

constexpr std::string_view kUnknownTime = "<time unknown>";
constexpr std::size_t kTimeStampBytes = 24;  // "Wed Dec 16 21:50:42 2026"
constexpr std::string_view kBeginPrefix = "Begin uploading ";
constexpr std::string_view kBeginSuffix = ") ...";
constexpr std::string_view kDonePrefix = "Done uploading ";
constexpr std::string_view kDoneSuffix = ")";
constexpr std::string_view kServerReady = "Upgrade server ready...";
constexpr std::string_view kAnswerPrefix = "\t-> <";
constexpr int32_t kCodeOption = 100;
constexpr int32_t kLanguageOffset = 50;  // "language N" is option N + 50

// A number of exactly `digits` decimal digits, at most `limit`.
std::optional<int64_t> fixed_number(std::string_view text, std::size_t digits, int64_t limit) {
  if (text.size() != digits) return std::nullopt;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > limit) return std::nullopt;
  return value;
}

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

bool is_leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int64_t days_in_month(int64_t year, int64_t month) {
  constexpr std::array<int64_t, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// Seconds of a real date; nothing for "Feb 30".
std::optional<int64_t> date_seconds(int64_t year, int64_t month, int64_t day) {
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  return days_from_civil(year, month, day) * 86400;
}

// "hh:mm" or "hh:mm:ss" as seconds into the day.
std::optional<int64_t> clock_time(std::string_view text) {
  if (text.size() != 5 && text.size() != 8) return std::nullopt;
  const auto hours = fixed_number(text.substr(0, 2), 2, 23);
  const auto minutes = fixed_number(text.substr(3, 2), 2, 59);
  std::optional<int64_t> seconds = 0;
  if (text.size() == 8) {
    seconds = text[5] == ':' ? fixed_number(text.substr(6, 2), 2, 59) : std::nullopt;
  }
  if (text[2] != ':' || !hours || !minutes || !seconds) return std::nullopt;
  return *hours * 3600 + *minutes * 60 + *seconds;
}

// A time stamp as the server writes it, which may say it does not know the time: true when
// `text` is one, with `known` telling whether `seconds` holds its time.
bool parse_stamp(std::string_view text, int64_t& seconds, bool& known) {
  if (text == kUnknownTime) {
    known = false;
    return true;
  }
  // Lines of one second share their stamp: the last one read is kept (per thread).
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

// "<label> to <address> (<stamp>" followed by `suffix`, the rest of a begin or done line.
bool parse_download(std::string_view rest, std::string_view suffix, LogEvent event,
                    LogLine& line) {
  if (!rest.ends_with(suffix)) return false;
  rest.remove_suffix(suffix.size());
  const std::size_t open = rest.rfind(" (");
  int64_t seconds = 0;
  bool known = false;
  if (open == std::string_view::npos || !parse_stamp(rest.substr(open + 2), seconds, known)) {
    return false;
  }
  rest = rest.substr(0, open);
  const std::size_t to = rest.rfind(" to ");
  if (to == std::string_view::npos) return false;
  const auto address = parse_ipv4(rest.substr(to + 4));
  const auto option = parse_kind_label(rest.substr(0, to));
  if (!address || !option) return false;
  line.event = event;
  set_time(line, seconds, known);
  line.address = *address;
  line.option_number = *option;
  return true;
}

// " H=%08x S=%04x V=%04x T=%02d '<text>'", the detail of a control request.
bool parse_detail(std::string_view text, const OpenPrefix& prefix, LogLine& line) {
  constexpr std::string_view kHardware = " H=";
  if (!prefix.present || !text.starts_with(kHardware) || text.size() < 28 || text[11] != ' ' ||
      text.substr(12, 2) != "S=" || text[18] != ' ' || text.substr(19, 2) != "V=" ||
      text[25] != ' ' || text.substr(26, 2) != "T=") {
    return false;
  }
  uint32_t hardware = 0;
  uint32_t type = 0;
  uint32_t version = 0;
  const bool digits = fixed_hex(text.substr(3, 8), hardware) &&
                      fixed_hex(text.substr(14, 4), type) &&
                      fixed_hex(text.substr(21, 4), version);
  const std::string_view after_kind = text.substr(28);
  const std::size_t quote = after_kind.find(" '");
  if (!digits || quote == std::string_view::npos ||
      !after_kind.ends_with('\'') || after_kind.size() < quote + 3) {
    return false;
  }
  const auto kind = canonical_integer(after_kind.substr(0, quote),
                                      std::numeric_limits<int32_t>::min(),
                                      std::numeric_limits<int32_t>::max(), 2);
  if (!kind) return false;
  line.event = LogEvent::request;
  set_time(line, prefix.time, prefix.time_known);
  line.address = prefix.address;
  line.hardware = hardware;
  line.software_type = static_cast<uint16_t>(type);
  line.version = static_cast<uint16_t>(version);
  line.kind = static_cast<uint32_t>(static_cast<int32_t>(*kind));
  return true;
}

// "none", "testok" or "udp: <host> <port> 123".
std::optional<Answer> parse_answer(std::string_view text) {
  if (text == "none") return Answer::none;
  if (text == "testok") return Answer::testok;
  constexpr std::string_view kUdp = "udp: ";
  constexpr std::string_view kTail = " 123";
  if (!text.starts_with(kUdp) || !text.ends_with(kTail)) return std::nullopt;
  text = text.substr(kUdp.size(), text.size() - kUdp.size() - kTail.size());
  const std::size_t space = text.find(' ');
  if (space == 0 || space == std::string_view::npos) return std::nullopt;
  if (!canonical_integer(text.substr(space + 1), 0, 65535)) return std::nullopt;
  return Answer::descriptor;
}

// A line without a request prefix; false when it is none the server prints.
bool parse_unprefixed(std::string_view text, LogLine& line) {
  if (text == kServerReady) {
    line.event = LogEvent::server_ready;
    return true;
  }
  if (text.starts_with(kBeginPrefix)) {
    return parse_download(text.substr(kBeginPrefix.size()), kBeginSuffix, LogEvent::begin, line);
  }
  if (text.starts_with(kDonePrefix)) {
    return parse_download(text.substr(kDonePrefix.size()), kDoneSuffix, LogEvent::done, line);
  }
  if (text.starts_with(kAnswerPrefix) && text.ends_with('>')) {
    const auto answer = parse_answer(text.substr(kAnswerPrefix.size(),
                                                 text.size() - kAnswerPrefix.size() - 1));
    if (!answer) return false;
    line.event = LogEvent::answer;
    line.answer = *answer;
    return true;
  }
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
  return false;
}

}  // namespace

std::optional<int64_t> parse_time_stamp(std::string_view text) {
  if (text.size() != kTimeStampBytes || text[3] != ' ' || text[7] != ' ' || text[10] != ' ' ||
      text[19] != ' ') {
    return std::nullopt;
  }
  const auto weekday = std::find(kWeekdayNames.begin(), kWeekdayNames.end(), text.substr(0, 3));
  const auto month = std::find(kMonthNames.begin(), kMonthNames.end(), text.substr(4, 3));
  const auto day = fixed_number(text.substr(8, 2), 2, 31);
  const auto time = clock_time(text.substr(11, 8));
  const auto year = fixed_number(text.substr(20, 4), 4, 9999);
  if (weekday == kWeekdayNames.end() || month == kMonthNames.end() || !day || !time || !year) {
    return std::nullopt;
  }
  const auto date = date_seconds(*year, month - kMonthNames.begin() + 1, *day);
  if (!date) return std::nullopt;
  // 1970-01-01 was a Thursday.
  const int64_t days = *date / 86400;
  const int64_t weekday_of_date = ((days + 4) % 7 + 7) % 7;
  if (weekday - kWeekdayNames.begin() != weekday_of_date) return std::nullopt;
  return *date + *time;
}

std::optional<int64_t> parse_since(std::string_view text) {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto year = fixed_number(text.substr(0, 4), 4, 9999);
  const auto month = fixed_number(text.substr(5, 2), 2, 12);
  const auto day = fixed_number(text.substr(8, 2), 2, 31);
  std::optional<int64_t> time = 0;
  if (text.size() > 10) {
    time = text[10] == ' ' || text[10] == 'T' ? clock_time(text.substr(11)) : std::nullopt;
  }
  if (!year || !month || !day || !time) return std::nullopt;
  const auto date = date_seconds(*year, *month, *day);
  if (!date) return std::nullopt;
  return *date + *time;
}

std::optional<int32_t> parse_kind_label(std::string_view label) {
  if (label == "code") return kCodeOption;
  constexpr std::string_view kLanguage = "language ";
  if (!label.starts_with(kLanguage)) return std::nullopt;
  // "language 50" would be option 100, which the server labels "code".
  const auto number = canonical_integer(label.substr(kLanguage.size()),
                                        int64_t{std::numeric_limits<int32_t>::min()} - kLanguageOffset,
                                        int64_t{std::numeric_limits<int32_t>::max()} - kLanguageOffset);
  if (!number || *number + kLanguageOffset == kCodeOption) return std::nullopt;
  return static_cast<int32_t>(*number + kLanguageOffset);
}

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
