// Download statistics from a server's log or console capture: which box fetched which kind of
// image, how often, whether it finished, and how long it took. Lines are fed one at a time, so
// a log of any length costs memory in proportion to the boxes and downloads it names, never to
// its lines. Pure apart from read_log, which reads a stream.
//
// The server keeps no per-box state, so it logs a begin line for every answered request for
// block 0 and a done line for every answered request for the last block; resent and duplicated
// requests repeat them. Downloads are therefore counted by one rule, per box address and image
// kind: a begin opens a download unless that key's download is already open (then it is the
// same download); a done closes the open download; a done with none open repeats the done just
// logged for that key when the key's last event was a done, and otherwise has no begin in the
// input; a download still open when the server starts again or the input ends is incomplete.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmorin::tools {

enum class LogEvent { begin, done, server_ready, other };

struct LogLine {
  LogEvent event = LogEvent::other;
  std::string kind_label;       // "code" or "language 51"; begin and done only
  uint32_t box_address = 0;     // first octet in the high byte; begin and done only
  std::optional<int64_t> time;  // seconds on the log's own clock; empty for "<time unknown>"
};

// What one line says. Request prefixes left open by the server ("<time> <address> ") are skipped
// first, as a download line may complete a line another message started.
LogLine parse_log_line(std::string_view line);

// "Wed Dec 16 21:50:42 2026" as seconds counted from 1970-01-01 00:00:00 on the same clock;
// nothing when the text is not a time stamp in that form.
std::optional<int64_t> parse_time_stamp(std::string_view text);

// "2026-12-16", "2026-12-16 21:50" or "2026-12-16 21:50:42" (or with T for the space), on the
// same scale as parse_time_stamp.
std::optional<int64_t> parse_since(std::string_view text);

struct BoxKindStats {
  uint32_t box_address = 0;
  std::string kind_label;
  int64_t begun = 0;
  int64_t completed = 0;
  int64_t incomplete = 0;
  int64_t done_without_begin = 0;
  std::vector<std::optional<int64_t>> seconds;  // each completed download; empty when unknown
};

struct LineCounts {
  int64_t read = 0;
  int64_t begin = 0;
  int64_t done = 0;
  int64_t server_starts = 0;
  int64_t other = 0;
  int64_t repeated_begin = 0;  // begin lines of a download already open
  int64_t repeated_done = 0;   // done lines repeating the done just logged
  int64_t before_since = 0;    // lines passed over before the --since time was reached
};

struct LogReport {
  std::vector<BoxKindStats> rows;  // by box address, then code before languages by number
  BoxKindStats totals;             // counts summed over the rows; no box, kind or times
  LineCounts lines;
};

class DownloadTally {
 public:
  // With `since`, lines are passed over until the first begin or done line whose time is at or
  // after it; from there on every line counts.
  explicit DownloadTally(std::optional<int64_t> since = std::nullopt);

  void add_line(std::string_view line);
  // Ends the input: downloads still open become incomplete.
  LogReport finish();

 private:
  struct KeyState {
    BoxKindStats stats;
    bool open = false;
    std::optional<int64_t> begin_time;
    bool last_was_done = false;
  };
  using Key = std::pair<uint32_t, std::pair<int64_t, std::string>>;

  void close_open_downloads();

  std::optional<int64_t> since_;
  bool counting_;
  std::map<Key, KeyState> keys_;
  LineCounts lines_;
};

// Lines longer than this are counted as other lines without being held in memory.
inline constexpr std::size_t kMaxLogLineBytes = 4096;

// Feeds every line of `file` to `tally`. False when reading fails; errno then tells why.
bool read_log(std::FILE* file, DownloadTally& tally);

// "28s", "1m05s", "2h01m05s"; "?" when unknown.
std::string duration_text(std::optional<int64_t> seconds);

std::string report_table(const LogReport& report);
std::string report_csv(const LogReport& report);
std::string report_json(const LogReport& report);

}  // namespace velmorin::tools
