// A rollout told from a server's log: the downloads per box address and image kind, and each
// box's story (the version it reported, the answers it got, its downloads, the version it came
// back with) summed up as a state. Lines are fed one at a time and the memory kept is a fixed
// record per box and per address and kind, never per line or per download, so a log of any
// length is read in one pass. Pure apart from read_log, which reads a stream.
//
// Downloads are counted by one rule, per box address and image kind, because the server keeps no
// per-box state and logs a begin line for every answered request for block 0 and a done line for
// every answered request for the last block (resent and duplicated requests repeat them): a begin
// opens a download unless that key's download is already open (then it is the same download); a
// done closes the open download; a done with none open repeats the done just logged for that key
// when the key's last event was a done, and otherwise has no begin in the input; a download still
// open when the server starts again or the input ends is incomplete.
//
// A box is its address with its hardware code and kind, as its control requests name them
// (requests of the test kind are counted apart and are no boxes). A download line belongs to the
// box that last asked from its address for its kind; with no request lines, to a box known by
// address and kind alone.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/calendar.h"
#include "table/upgrade_table.h"
#include "tools/logstat/flat_index.h"
#include "tools/logstat/log_line.h"

namespace velmorin::tools {

// Where a box stands. The order is the order of the reports.
enum class BoxState : uint8_t {
  current,       // answered "none", never downloaded (split in two when the images are known:)
  up_to_date,    //   an image the server serves is for it, but nothing newer (ImageFit)
  no_image,      //   none is, or one would be offered that the server did not offer
  offered,       // given a descriptor, no download begun
  downloading,   // begun, not done, and not yet stalled
  stalled,       // begun, no done within the stall time or before the server started again
  downloaded,    // done, and the box has not asked again since
  upgraded,      // done, then asked reporting another version than before the download
  flash_failed,  // done, then asked reporting the same version as before
};
inline constexpr std::size_t kBoxStateCount = 9;

// "current", "up to date", "no image for it", "offered", ..., "flash failed".
std::string_view state_name(BoxState state);
// The same as one word for machines: "up_to_date", "flash_failed".
std::string_view state_key(BoxState state);

struct TallyOptions {
  // Lines are passed over until the first begin or done line at or after this time.
  std::optional<int64_t> since;
  int64_t stall_seconds = 600;
  // The images the server serves, registered as it registers them: when given, boxes answered
  // "none" are told apart as up to date or with no image for them by the server's own rule.
  // The log names no box, so images for one box by name count for none.
  std::optional<UpgradeTable> images;
};

// The downloads of one box address and image kind.
struct DownloadStats {
  uint32_t address = 0;
  int32_t option_number = 0;
  int64_t begun = 0;
  int64_t completed = 0;
  int64_t incomplete = 0;
  int64_t done_without_begin = 0;
  int64_t timed = 0;  // completed downloads whose time is known
  int64_t seconds_total = 0;
  int64_t seconds_min = 0;
  int64_t seconds_max = 0;
  // Downloads from this address overlapped (several boxes behind it): its counts are merged.
  bool shared = false;
};

// One box's story.
struct BoxStory {
  uint32_t address = 0;
  uint32_t hardware = 0;
  int32_t option_number = 0;
  uint32_t kind = 0;  // as its last request asked
  uint16_t software_type = 0;
  uint16_t version_first = 0;
  uint16_t version_last = 0;
  uint16_t version_before = 0;  // the version it reported before its last download
  uint16_t version_after = 0;   // the version it reported after its last completed download
  bool asked = false;           // a request of its own is in the log; else only downloads are
  bool known_last = false;      // version_first and version_last hold what it reported
  bool known_before = false;
  bool known_after = false;
  bool offered = false;         // ever given a descriptor
  bool merged = false;          // taken over by a box of the same address that asked later
  std::optional<Answer> last_answer;  // the last answer it got, when the log holds it
  enum class Phase : uint8_t { asking, open, stalled, completed } phase = Phase::asking;
  int32_t begun = 0;
  int32_t completed = 0;
  std::optional<int64_t> first_seen;
  std::optional<int64_t> last_seen;
  std::optional<int64_t> begin_time;  // of the download open or last completed
  std::optional<int64_t> last_seconds;
};

struct LineCounts {
  int64_t read = 0;
  int64_t begin = 0;
  int64_t done = 0;
  int64_t requests = 0;
  int64_t answers = 0;
  int64_t testok_requests = 0;
  int64_t server_starts = 0;
  int64_t other = 0;
  int64_t repeated_begin = 0;  // begin lines of a download already open
  int64_t repeated_done = 0;   // done lines repeating the done just logged
  int64_t before_since = 0;    // lines passed over before the --since time was reached
  int64_t dropped = 0;         // lines the log says the server could not write
};

// A box whose state changed, for a live view.
struct StateChange {
  const BoxStory* box;
  std::optional<BoxState> from;  // empty for a box seen for the first time
  BoxState to;
};

class LogTally {
 public:
  explicit LogTally(TallyOptions options = {});
  LogTally(const LogTally&) = delete;
  LogTally& operator=(const LogTally&) = delete;

  void add_line(std::string_view line);
  // Counts lines already parsed, in order, with parse_log_line_into and open_prefix(): many at
  // a time, so that their look-ups in memory overlap.
  void add_lines(std::span<const LogLine> lines);
  OpenPrefix& open_prefix() { return open_prefix_; }
  // Ends the input: downloads still open are counted incomplete (their boxes keep their state).
  void finish();

  // The box's state at `now` on the log's clock (a download open longer than the stall time is
  // stalled); without `now`, at the latest time the log shows.
  BoxState state_of(const BoxStory& box, std::optional<int64_t> now = std::nullopt) const;

  // Rows ordered by address, then code before languages by number (then hardware for boxes).
  std::vector<const DownloadStats*> download_rows() const;
  std::vector<const BoxStory*> box_rows() const;
  // Every box, in no order.
  template <typename Visit>
  void each_box(Visit&& visit) const {
    for (const BoxStory& box : boxes_) {
      if (!box.merged) visit(&box);
    }
  }
  DownloadStats totals() const;
  const LineCounts& lines() const { return lines_; }
  std::size_t box_count() const { return boxes_.size() - merged_boxes_; }
  // Whether the box's address and kind saw overlapping downloads.
  bool is_shared(const BoxStory& box) const;
  // Boxes found upgraded and flash failed (when they asked again), per minute of the log's clock.
  struct Outcomes {
    int64_t upgraded = 0;
    int64_t failed = 0;
  };
  const std::map<int64_t, Outcomes>& outcomes_by_minute() const { return outcomes_; }
  const TallyOptions& options() const { return options_; }
  // The latest time of a line read; nothing before a line with a known time.
  std::optional<int64_t> latest_time() const { return latest_time_; }

  // Changes since the last call (a box reported once with its latest state), for a live view.
  // Only gathered once watch_changes() was called.
  void watch_changes() { watching_ = true; }
  std::vector<StateChange> take_changes(std::optional<int64_t> now);

 private:
  struct KeyState {
    DownloadStats stats;
    BoxStory* box = nullptr;  // the box that last asked for this kind from this address
    std::optional<int64_t> begin_time;
    bool open = false;
    bool last_was_done = false;
    bool asked_while_open = false;
  };
  struct BoxKey {
    uint32_t address;
    uint32_t hardware;
    int32_t option_number;
    bool asked;
  };
  struct Watched {
    std::optional<BoxState> reported;
    bool pending = false;
  };

  void count_line(const LogLine& line);
  KeyState& key_of(uint32_t address, int32_t option_number);
  const KeyState* find_key(uint32_t address, int32_t option_number) const;
  BoxStory* find_box(const BoxKey& key);
  BoxStory& box_of(const BoxKey& key);
  void add_request(const LogLine& line);
  void adopt(BoxStory& anonymous, const BoxKey& key);
  void add_answer(const LogLine& line);
  void add_download(const LogLine& line);
  void server_started();
  void touch(BoxStory& box, std::optional<int64_t> time);

  TallyOptions options_;
  bool counting_;
  // Records that never move, found through flat indexes.
  RecordStore<KeyState> keys_;
  FlatIndex key_index_;
  RecordStore<BoxStory> boxes_;
  FlatIndex box_index_;
  std::size_t merged_boxes_ = 0;
  LineCounts lines_;
  OpenPrefix open_prefix_;
  std::vector<uint64_t> hashes_;  // add_lines' look-ups, kept for its next call
  BoxStory* awaiting_answer_ = nullptr;
  std::optional<int64_t> latest_time_;
  std::map<int64_t, Outcomes> outcomes_;
  bool watching_ = false;
  std::unordered_map<const BoxStory*, Watched> watched_;
  std::vector<const BoxStory*> touched_;
};

// Lines longer than this are counted as other lines without being held in memory.
inline constexpr std::size_t kMaxLogLineBytes = 4096;

// Feeds every line of `file` to `tally`. False when reading fails; errno then tells why.
bool read_log(std::FILE* file, LogTally& tally);

// Splits a stream of bytes into lines as read_log does, for input that arrives in pieces (a log
// being followed). A line longer than kMaxLogLineBytes comes out empty.
class LineSplitter {
 public:
  template <typename Sink>
  void feed(std::string_view bytes, Sink&& sink);
  // The last line when the input ended without a line end.
  template <typename Sink>
  void end(Sink&& sink);

 private:
  std::string pending_;
  bool overlong_ = false;
};

// "28s", "1m05s", "2h01m05s"; "<1s" for a time below the log's one-second resolution; "?" when
// unknown.
std::string duration_text(std::optional<int64_t> seconds);

template <typename Sink>
void LineSplitter::feed(std::string_view chunk, Sink&& sink) {
  std::size_t end = 0;
  while ((end = chunk.find('\n')) != std::string_view::npos) {
    const std::string_view piece = chunk.substr(0, end);
    if (overlong_ || pending_.size() + piece.size() > kMaxLogLineBytes) {
      sink(std::string_view{});  // counted, and unknown by any rule
    } else if (pending_.empty()) {
      sink(piece);
    } else {
      pending_ += piece;
      sink(std::string_view(pending_));
    }
    pending_.clear();
    overlong_ = false;
    chunk.remove_prefix(end + 1);
  }
  if (overlong_ || pending_.size() + chunk.size() > kMaxLogLineBytes) {
    overlong_ = true;
    pending_.clear();
  } else {
    pending_ += chunk;
  }
}

template <typename Sink>
void LineSplitter::end(Sink&& sink) {
  if (overlong_ || !pending_.empty()) sink(overlong_ ? std::string_view{} : pending_);
  pending_.clear();
  overlong_ = false;
}

}  // namespace velmorin::tools
