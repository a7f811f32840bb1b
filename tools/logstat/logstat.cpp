#include "tools/logstat/logstat.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "common/calendar.h"
#include "common/text.h"

namespace velmorin::tools {
namespace {

constexpr std::string_view kUnknownTime = "<time unknown>";
constexpr std::size_t kTimeStampBytes = 24;  // "Wed Dec 16 21:50:42 2026"
constexpr std::string_view kBeginPrefix = "Begin uploading ";
constexpr std::string_view kBeginSuffix = ") ...";
constexpr std::string_view kDonePrefix = "Done uploading ";
constexpr std::string_view kDoneSuffix = ")";
constexpr std::string_view kServerReady = "Upgrade server ready...";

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

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

std::optional<int64_t> seconds_of(int64_t year, int64_t month, int64_t day, int64_t hours,
                                  int64_t minutes, int64_t seconds) {
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  return days_from_civil(year, month, day) * 86400 + hours * 3600 + minutes * 60 + seconds;
}

// "hh:mm" or "hh:mm:ss" as seconds into the day.
std::optional<int64_t> clock_time(std::string_view text) {
  if (text.size() != 5 && text.size() != 8) return std::nullopt;
  const auto hours = fixed_number(text.substr(0, 2), 2, 23);
  const auto minutes = fixed_number(text.substr(3, 2), 2, 59);
  std::optional<int64_t> seconds = 0;
  if (text.size() == 8) {
    seconds = text[5] == ':' ? fixed_number(text.substr(6, 2), 2, 60) : std::nullopt;
  }
  if (text[2] != ':' || !hours || !minutes || !seconds) return std::nullopt;
  return *hours * 3600 + *minutes * 60 + *seconds;
}

std::optional<uint32_t> parse_dotted(std::string_view text) {
  uint32_t address = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    const std::size_t used = static_cast<std::size_t>(end - text.data());
    if (error != std::errc{} || used == 0 || used > 3 || value > 255) return std::nullopt;
    address = address << 8 | value;
    text.remove_prefix(used);
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

// A time stamp as the server writes it, which may say it does not know the time.
struct Stamp {
  std::optional<int64_t> time;
};
std::optional<Stamp> parse_stamp(std::string_view text) {
  if (text == kUnknownTime) return Stamp{};
  const auto time = parse_time_stamp(text);
  if (!time) return std::nullopt;
  return Stamp{time};
}

// Removes one "<time stamp> <address> " prefix of a control request line from the front of
// `line`; false when there is none.
bool skip_request_prefix(std::string_view& line) {
  for (const std::size_t stamp_bytes : {kTimeStampBytes, kUnknownTime.size()}) {
    if (line.size() <= stamp_bytes || line[stamp_bytes] != ' ') continue;
    if (!parse_stamp(line.substr(0, stamp_bytes))) continue;
    const std::string_view rest = line.substr(stamp_bytes + 1);
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos || !parse_dotted(rest.substr(0, space))) return false;
    line = rest.substr(space + 1);
    return true;
  }
  return false;
}

bool is_kind_label(std::string_view label) {
  if (label == "code") return true;
  constexpr std::string_view kLanguage = "language ";
  if (!label.starts_with(kLanguage)) return false;
  label.remove_prefix(kLanguage.size());
  int32_t number = 0;
  const auto [end, error] = std::from_chars(label.data(), label.data() + label.size(), number);
  return error == std::errc{} && end == label.data() + label.size();
}

// "<label> to <address> (<stamp>" followed by `suffix`, the rest of a begin or done line.
std::optional<LogLine> parse_download(std::string_view rest, std::string_view suffix,
                                      LogEvent event) {
  if (!rest.ends_with(suffix)) return std::nullopt;
  rest.remove_suffix(suffix.size());
  const std::size_t open = rest.rfind(" (");
  if (open == std::string_view::npos) return std::nullopt;
  const auto stamp = parse_stamp(rest.substr(open + 2));
  rest = rest.substr(0, open);
  const std::size_t to = rest.rfind(" to ");
  if (!stamp || to == std::string_view::npos) return std::nullopt;
  const auto address = parse_dotted(rest.substr(to + 4));
  const std::string_view label = rest.substr(0, to);
  if (!address || !is_kind_label(label)) return std::nullopt;
  return LogLine{event, std::string(label), *address, stamp->time};
}

// Sorts code before languages, and languages by number.
std::pair<int64_t, std::string> kind_order(const std::string& label) {
  if (label == "code") return {INT64_MIN, label};
  int64_t number = 0;
  std::from_chars(label.data() + label.find(' ') + 1, label.data() + label.size(), number);
  return {number, label};
}

void add_counts(BoxKindStats& sum, const BoxKindStats& row) {
  sum.begun += row.begun;
  sum.completed += row.completed;
  sum.incomplete += row.incomplete;
  sum.done_without_begin += row.done_without_begin;
}

std::string seconds_list(const BoxKindStats& row, const char* separator) {
  std::string text;
  for (const auto& seconds : row.seconds) {
    if (!text.empty()) text += separator;
    text += seconds ? std::to_string(*seconds) : "?";
  }
  return text;
}

}  // namespace

std::optional<int64_t> parse_time_stamp(std::string_view text) {
  if (text.size() != kTimeStampBytes || text[3] != ' ' || text[7] != ' ' || text[10] != ' ' ||
      text[19] != ' ') {
    return std::nullopt;
  }
  const auto month = std::find(kMonthNames.begin(), kMonthNames.end(), text.substr(4, 3));
  const auto day = fixed_number(text.substr(8, 2), 2, 31);
  const auto time = clock_time(text.substr(11, 8));
  const auto year = fixed_number(text.substr(20, 4), 4, 9999);
  if (std::find(kWeekdayNames.begin(), kWeekdayNames.end(), text.substr(0, 3)) ==
          kWeekdayNames.end() ||
      month == kMonthNames.end() || !day || !time || !year) {
    return std::nullopt;
  }
  const auto date = seconds_of(*year, month - kMonthNames.begin() + 1, *day, 0, 0, 0);
  if (!date) return std::nullopt;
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
  const auto date = seconds_of(*year, *month, *day, 0, 0, 0);
  if (!date) return std::nullopt;
  return *date + *time;
}

LogLine parse_log_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  while (skip_request_prefix(line)) {
  }
  std::optional<LogLine> parsed;
  if (line == kServerReady) {
    parsed = LogLine{LogEvent::server_ready, {}, 0, std::nullopt};
  } else if (line.starts_with(kBeginPrefix)) {
    parsed = parse_download(line.substr(kBeginPrefix.size()), kBeginSuffix, LogEvent::begin);
  } else if (line.starts_with(kDonePrefix)) {
    parsed = parse_download(line.substr(kDonePrefix.size()), kDoneSuffix, LogEvent::done);
  }
  return parsed.value_or(LogLine{});
}

DownloadTally::DownloadTally(std::optional<int64_t> since)
    : since_(since), counting_(!since.has_value()) {}

void DownloadTally::add_line(std::string_view text) {
  ++lines_.read;
  const LogLine line = parse_log_line(text);
  if (!counting_) {
    const bool download_line = line.event == LogEvent::begin || line.event == LogEvent::done;
    if (download_line && line.time && *line.time >= *since_) {
      counting_ = true;
    } else {
      ++lines_.before_since;
      return;
    }
  }
  if (line.event == LogEvent::other) {
    ++lines_.other;
    return;
  }
  if (line.event == LogEvent::server_ready) {
    ++lines_.server_starts;
    close_open_downloads();
    return;
  }
  const Key key{line.box_address, kind_order(line.kind_label)};
  auto [entry, added] = keys_.try_emplace(key);
  KeyState& state = entry->second;
  if (added) {
    state.stats.box_address = line.box_address;
    state.stats.kind_label = line.kind_label;
  }
  if (line.event == LogEvent::begin) {
    ++lines_.begin;
    if (state.open) {
      ++lines_.repeated_begin;
    } else {
      ++state.stats.begun;
      state.open = true;
      state.begin_time = line.time;
    }
    state.last_was_done = false;
    return;
  }
  ++lines_.done;
  if (state.open) {
    ++state.stats.completed;
    std::optional<int64_t> seconds;
    if (state.begin_time && line.time && *line.time >= *state.begin_time) {
      seconds = *line.time - *state.begin_time;
    }
    state.stats.seconds.push_back(seconds);
    state.open = false;
  } else if (state.last_was_done) {
    ++lines_.repeated_done;
  } else {
    ++state.stats.done_without_begin;
  }
  state.last_was_done = true;
}

void DownloadTally::close_open_downloads() {
  for (auto& [key, state] : keys_) {
    if (state.open) ++state.stats.incomplete;
    state.open = false;
    state.last_was_done = false;
  }
}

LogReport DownloadTally::finish() {
  close_open_downloads();
  LogReport report;
  for (const auto& [key, state] : keys_) {
    report.rows.push_back(state.stats);
    add_counts(report.totals, state.stats);
  }
  report.lines = lines_;
  return report;
}

bool read_log(std::FILE* file, DownloadTally& tally) {
  std::array<char, 1 << 16> buffer;
  std::string pending;  // the start of a line that continues in the next chunk
  bool overlong = false;
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) {
    std::string_view chunk(buffer.data(), got);
    std::size_t end = 0;
    while ((end = chunk.find('\n')) != std::string_view::npos) {
      const std::string_view piece = chunk.substr(0, end);
      if (overlong || pending.size() + piece.size() > kMaxLogLineBytes) {
        tally.add_line({});  // counted, and unknown by any rule
      } else if (pending.empty()) {
        tally.add_line(piece);
      } else {
        pending += piece;
        tally.add_line(pending);
      }
      pending.clear();
      overlong = false;
      chunk.remove_prefix(end + 1);
    }
    if (overlong || pending.size() + chunk.size() > kMaxLogLineBytes) {
      overlong = true;
      pending.clear();
    } else {
      pending += chunk;
    }
  }
  if (std::ferror(file)) return false;
  if (overlong || !pending.empty()) tally.add_line(overlong ? std::string_view{} : pending);
  return true;
}

std::string duration_text(std::optional<int64_t> seconds) {
  if (!seconds) return "?";
  const long long s = *seconds;
  if (s < 60) return format_text("%llds", s);
  if (s < 3600) return format_text("%lldm%02llds", s / 60, s % 60);
  return format_text("%lldh%02lldm%02llds", s / 3600, s / 60 % 60, s % 60);
}

std::string report_table(const LogReport& report) {
  constexpr const char* kRow = "%-15s  %-12s  %6s  %9s  %10s  %s\n";
  std::string text = format_text(kRow, "BOX", "KIND", "BEGUN", "COMPLETED", "INCOMPLETE", "TIME");
  const auto row_text = [&](const std::string& box, const std::string& kind,
                            const BoxKindStats& row, const std::string& times) {
    return format_text(kRow, box.c_str(), kind.c_str(), std::to_string(row.begun).c_str(),
                       std::to_string(row.completed).c_str(),
                       std::to_string(row.incomplete).c_str(), times.c_str());
  };
  for (const BoxKindStats& row : report.rows) {
    std::string times;
    for (const auto& seconds : row.seconds) {
      times += (times.empty() ? "" : " ") + duration_text(seconds);
    }
    text += row_text(dotted_address(row.box_address), row.kind_label, row, times);
  }
  text += row_text("total", "", report.totals, "");
  // The trailing spaces of the last column are not wanted when it is empty.
  for (std::size_t at; (at = text.find(" \n")) != std::string::npos;) text.erase(at, 1);
  const LineCounts& n = report.lines;
  text += format_text(
      "\n%lld lines: %lld begin, %lld done, %lld server starts, %lld other\n"
      "repeated begin lines: %lld; repeated done lines: %lld; done without a begin: %lld\n",
      static_cast<long long>(n.read), static_cast<long long>(n.begin),
      static_cast<long long>(n.done), static_cast<long long>(n.server_starts),
      static_cast<long long>(n.other), static_cast<long long>(n.repeated_begin),
      static_cast<long long>(n.repeated_done),
      static_cast<long long>(report.totals.done_without_begin));
  if (n.before_since > 0) {
    text += format_text("lines before --since: %lld\n", static_cast<long long>(n.before_since));
  }
  return text;
}

std::string report_csv(const LogReport& report) {
  std::string text = "box,kind,begun,completed,incomplete,done_without_begin,seconds\n";
  for (const BoxKindStats& row : report.rows) {
    text += format_text("%s,%s,%lld,%lld,%lld,%lld,%s\n", dotted_address(row.box_address).c_str(),
                        row.kind_label.c_str(), static_cast<long long>(row.begun),
                        static_cast<long long>(row.completed),
                        static_cast<long long>(row.incomplete),
                        static_cast<long long>(row.done_without_begin),
                        seconds_list(row, " ").c_str());
  }
  return text;
}

std::string report_json(const LogReport& report) {
  using nlohmann::ordered_json;
  const auto counts = [](const BoxKindStats& row) {
    return ordered_json{{"begun", row.begun},
                        {"completed", row.completed},
                        {"incomplete", row.incomplete},
                        {"done_without_begin", row.done_without_begin}};
  };
  ordered_json downloads = ordered_json::array();
  for (const BoxKindStats& row : report.rows) {
    ordered_json entry{{"box", dotted_address(row.box_address)}, {"kind", row.kind_label}};
    entry.update(counts(row));
    ordered_json seconds = ordered_json::array();
    for (const auto& s : row.seconds) seconds.push_back(s ? ordered_json(*s) : ordered_json());
    entry["seconds"] = seconds;
    downloads.push_back(entry);
  }
  const LineCounts& n = report.lines;
  const ordered_json lines{{"read", n.read},
                           {"begin", n.begin},
                           {"done", n.done},
                           {"server_starts", n.server_starts},
                           {"other", n.other},
                           {"repeated_begin", n.repeated_begin},
                           {"repeated_done", n.repeated_done},
                           {"before_since", n.before_since}};
  const ordered_json json{
      {"downloads", downloads}, {"totals", counts(report.totals)}, {"lines", lines}};
  return json.dump(2) + "\n";
}

}  // namespace velmorin::tools
