// A rollout told from a server's log: the downloads per box address and image kind, and each
// box's story (the version it reported, the answers it got, its downloads, the version it came
// back with) summed up as a state. Lines are fed one at a time and the memory kept is a fixed
// record per box and per address and kind, never per line or per download, so a log of any
// length is read in one pass. Pure apart from read_log, which reads a stream.
//
// Downloads are counted per server, box address and image kind, because the server keeps no
// per-box state and logs a begin line for every answered request for block 0 and a done line for
// every answered request for the last block (resent, duplicated and late requests repeat them).
// A box's own requests decide what is new: a begin opens a download only for a box given a
// descriptor since its last download line (the box last given one, when several at the address
// wait); any other begin repeats a download already begun. A done closes the open download (the
// one begun first, when several are open); a done with none open repeats the done just logged
// when the key's last event was a done, and otherwise has no begin in the input. A download still
// open when its server starts again or the input ends is incomplete. Where no request of the
// address and kind is in the input (a log without -d1 details, the top of a rotated log), a begin
// while a download is open, or after a done with no descriptor given since, is a repeat.
//
// A box is its own name (see identify_box) or, without one, its address, each with its hardware
// code and kind (requests of the test kind are counted apart and are no boxes). A request that
// repeats the box's last one within the late-copy window, or that reports the version from before
// the download within the window after its done, is a late copy and changes nothing. Where
// several boxes wait behind one address, a download line that could be another's marks the boxes
// it could belong to as merged: their states are then uncertain. Lines of several servers are fed
// merged by time, each tagged with its server; a box keeps one story across them.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/calendar.h"
#include "image/image.h"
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

// The order kinds are reported in: code first, then languages by number.
inline int64_t kind_rank(int32_t option_number) {
  return option_number == kCodeOptionNumber ? INT64_MIN : int64_t{option_number};
}

// "current", "up to date", "no image for it", "offered", ..., "flash failed".
std::string_view state_name(BoxState state);
// The same as one word for machines: "up_to_date", "flash_failed".
std::string_view state_key(BoxState state);

struct TallyOptions {
  // Lines are passed over until the first request, begin or done line at or after this time.
  std::optional<int64_t> since;
  int64_t stall_seconds = 600;
  // A request stamped less than this many seconds after the box's last request (repeating it)
  // or after its done (reporting the version from before the download) is a late copy; 0 takes
  // none for one. Shorter than any box takes to flash and restart.
  int64_t late_copy_seconds = 2;
  // The images the server serves, registered as it registers them: when given, boxes answered
  // "none" are told apart as up to date or with no image for them by the server's own rule,
  // with the box's own name (images for one box by name count for that box alone).
  std::optional<UpgradeTable> images;
};

// The downloads of one box address and image kind at one server.
struct DownloadStats {
  uint16_t server = 0;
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
  // Downloads that stalled: cut by a server start, or done only after the stall time (those open
  // past it are counted by LogTally::stalled_downloads).
  int64_t stalled = 0;
  // Several boxes are behind this address (several asked, or downloads of one overlapped): its
  // counts are theirs together.
  bool shared = false;
};

// One box's story.
struct BoxStory {
  std::string name;      // its own name; empty: it is known by its address
  uint16_t server = 0;   // where it was last seen
  uint32_t address = 0;  // the last it asked from
  uint32_t hardware = 0;
  int32_t option_number = 0;
  uint32_t kind = 0;  // as its last request asked
  uint16_t software_type = 0;
  uint16_t version_first = 0;
  uint16_t version_last = 0;
  uint16_t version_before = 0;   // the version it reported before its last download
  uint16_t version_after = 0;    // the version it reported after its last completed download
  uint16_t offered_version = 0;  // of the image its last descriptor named (0xffff: any)
  bool asked = false;            // a request of its own is in the log; else only downloads are
  bool known_last = false;       // version_first and version_last hold what it reported
  bool known_before = false;
  bool known_after = false;
  bool known_offered_version = false;  // the server's start-up lines tell offered_version
  bool offered = false;                // ever given a descriptor
  bool merged = false;                 // taken over by a box of the same address that asked later
  // A download line that could have been another box's was given to it, or one of its own to
  // another: its downloads cannot be told apart from theirs.
  bool uncertain = false;
  bool awaiting_download = false;     // given a descriptor since its last download line
  std::optional<Answer> last_answer;  // the last answer it got, when the log holds it
  enum class Phase : uint8_t { asking, open, stalled, completed } phase = Phase::asking;
  int32_t begun = 0;
  int32_t completed = 0;
  std::optional<int64_t> first_seen;
  std::optional<int64_t> last_seen;
  std::optional<int64_t> begin_time;  // of the download open or last completed
  std::optional<int64_t> done_time;   // of its last completed download
  std::optional<int64_t> last_seconds;
  std::optional<int64_t> request_time;  // of its last request that was no late copy
  // The reader's own: the record of the address and kind it waits at or downloads from, plus 1.
  uint32_t claim = 0;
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
  int64_t late_requests = 0;   // requests found to be late copies
  int64_t dropped = 0;         // lines the log says the server could not write
};

// What one server's log held.
struct ServerLog {
  int64_t lines_read = 0;
  int64_t lines_lost = 0;  // lines the log says the server could not write
  std::optional<int64_t> last_line_time;
};

// Where an image stands under its server's rollout plan, by the server's latest decision lines
// about it.
struct PlanStanding {
  uint16_t server = 0;
  std::string image;  // as the plan names it, unescaped
  // The newest wave open, from 1, and the image's waves; 0 until a line tells them.
  int64_t wave = 0;
  int64_t waves = 0;
  std::optional<int64_t> wave_since;  // when that wave opened, when its line is in the log
  bool halted = false;
  // The decision that halted it (halted_failed or halted_missing), when its line is in the log:
  // a halt older than the log is known only from the lines of a later start or reload.
  std::optional<PlanDecision> halt;
  std::optional<int64_t> halted_since;
  std::optional<int64_t> resumed_at;  // when a halt was last lifted
  std::optional<int64_t> decided_at;  // the time of the latest decision line about it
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

  // Numbers a server and names it (the name is kept escaped, see escaped_text); its lines are
  // fed tagged with the number. Without a call, every line is server 0's, named "".
  uint16_t add_server(std::string name);
  std::string_view server_name(uint16_t server) const;
  std::size_t server_count() const { return server_names_.size(); }

  // Parses and counts one of `server`'s lines.
  void add_line(std::string_view line, uint16_t server = 0);
  // Counts lines already parsed, in order (of time, across servers), with parse_log_line_into
  // and the server's open prefix, and tagged with their server: many at a time, so that their
  // look-ups in memory overlap.
  void add_lines(std::span<const LogLine> lines);
  OpenPrefix& open_prefix(uint16_t server = 0);
  // Ends the input: downloads still open are counted incomplete (their boxes keep their state).
  void finish();

  // The box's state at `now` (a download open longer than the stall time is stalled); without
  // `now`, at the time given to judge_stalls_at, or else the latest time the log shows.
  BoxState state_of(const BoxStory& box, std::optional<int64_t> now = std::nullopt) const;
  // The time of the latest line read; nothing before a line with a known time.
  std::optional<int64_t> last_line_time() const { return latest_time_; }
  const ServerLog& server_log(uint16_t server) const { return servers_.at(server).log; }
  // The version of the image the box was last offered: as its server's start-up lines map data
  // ports to images, or else by the images given in the options (the one the server's rule
  // offers the box). Nothing for a box never offered one, or when neither tells.
  std::optional<uint16_t> offered_version(const BoxStory& box) const;
  // Stalls are judged at the log's last time (a finished log), unless the caller following a
  // log live gives the wall clock's time here: state_of and every report without a time of its
  // own then judge them at `wall_now`, and the reports say so.
  void judge_stalls_at(std::optional<int64_t> wall_now) { wall_now_ = wall_now; }
  bool stalls_on_wall_clock() const { return wall_now_.has_value(); }
  // Downloads that stalled by `now` (as state_of judges): cut by a server start, done only after
  // the stall time, or open for longer than it.
  int64_t stalled_downloads(std::optional<int64_t> now = std::nullopt) const;
  // The same per server and kind (option number).
  std::map<std::pair<uint16_t, int32_t>, int64_t> stalled_downloads_by_server(
      std::optional<int64_t> now = std::nullopt) const;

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
  // Whether several boxes are behind the box's address for its kind.
  bool is_shared(const BoxStory& box) const;
  // Whether the box's state may be another box's: it has no name of its own and several boxes
  // are behind its address, or its downloads could not be told apart from those of others
  // there (a named box back on another version is upgraded whatever download was its own).
  bool is_merged(const BoxStory& box) const;
  // Boxes found upgraded and flash failed (when they asked again), per minute of the log's clock.
  struct Outcomes {
    int64_t upgraded = 0;
    int64_t failed = 0;
  };
  const std::map<int64_t, Outcomes>& outcomes_by_minute() const { return outcomes_; }
  // Where each image of a server's plan stands, by server (in the order they were added) and
  // then image name. Decision lines are taken whatever the --since time, as start-up lines are.
  std::vector<const PlanStanding*> plan_rows() const;
  const TallyOptions& options() const { return options_; }

  // Changes since the last call (a box reported once with its latest state), for a live view.
  // Only gathered once watch_changes() was called.
  void watch_changes() { watching_ = true; }
  std::vector<StateChange> take_changes(std::optional<int64_t> now);

 private:
  // A request taken for a late copy, with its answer, until a begin and a done at its address
  // and kind show that the box asked again, or the box's next request shows it did not.
  struct SetAside {
    BoxStory* box = nullptr;
    LogLine request;
    std::optional<Answer> answer;
    std::optional<uint16_t> offered_version;
    std::optional<int64_t> begin_time;  // of the begin after the box's done; INT64_MIN: unknown
  };
  // Boxes in the order they joined. An address mostly has one box waiting or downloading, so
  // the first is kept in the record itself and only more cost a look elsewhere.
  class ClaimantList {
   public:
    std::size_t size() const { return (first_ ? 1 : 0) + (more_ ? more_->size() : 0); }
    bool empty() const { return first_ == nullptr; }
    void push_back(BoxStory* box) {
      if (first_ == nullptr) {
        first_ = box;
        return;
      }
      if (!more_) more_ = std::make_unique<std::vector<BoxStory*>>();
      more_->push_back(box);
    }
    void erase(const BoxStory* box) {
      if (first_ == box) {
        first_ = nullptr;
        if (more_ && !more_->empty()) {
          first_ = more_->front();
          more_->erase(more_->begin());
        }
      } else if (more_) {
        std::erase(*more_, box);
      }
    }
    void clear() {
      first_ = nullptr;
      more_.reset();
    }
    // Visits each box's place in order; the visitor may replace it.
    template <typename Visit>
    void each(Visit&& visit) {
      if (first_ == nullptr) return;
      visit(first_);
      if (more_) {
        for (BoxStory*& box : *more_) visit(box);
      }
    }

   private:
    BoxStory* first_ = nullptr;
    std::unique_ptr<std::vector<BoxStory*>> more_;
  };
  struct KeyState {
    // First, with the statistics' address and kind that a look-up compares: what every line
    // reads lies in the record's first cache line.
    BoxStory* box = nullptr;  // the box that last asked for this kind from this address
    uint32_t position = 0;    // in keys_
    DownloadStats stats;
    // Boxes waiting to begin a download here (given a descriptor) or downloading, in the order
    // they were given their descriptor.
    ClaimantList claimants;
    std::optional<int64_t> begin_time;
    std::optional<int64_t> done_time;
    const BoxStory* done_by = nullptr;  // the box of the last done
    int32_t open = 0;                   // downloads open
    bool last_was_done = false;
    bool asked_while_open = false;
    bool asked = false;                   // a request for this kind came from this address
    bool offered_since_done = false;      // a descriptor was given here since the last done
    std::unique_ptr<SetAside> set_aside;  // rare: kept apart from the record
  };
  struct BoxKey {
    std::string_view name;
    uint32_t address;
    uint32_t hardware;
    int32_t option_number;
    bool asked;
  };
  struct Awaiting {
    BoxStory* box = nullptr;
    KeyState* key = nullptr;
    bool set_aside = false;  // the answer to a request taken for a late copy
  };
  // A server's log, and the images its latest start-up lines name: image i's data port and
  // version, in command-line order.
  struct ServerRecord {
    ServerLog log;
    std::vector<int32_t> data_ports;
    std::vector<uint16_t> image_versions;
    bool started = false;  // its ready line came after its last image line
  };
  struct Watched {
    std::optional<BoxState> reported;
    bool pending = false;
  };

  void count_line(const LogLine& line);
  bool reached_since(const LogLine& line);
  void count_event(const LogLine& line);
  KeyState& key_of(uint16_t server, uint32_t address, int32_t option_number);
  const KeyState* find_key(uint16_t server, uint32_t address, int32_t option_number) const;
  const KeyState* key_of_box(const BoxStory& box) const;
  bool is_late_copy(const BoxStory& box, const LogLine& line) const;
  void claim(KeyState& key, BoxStory& box);
  void release(BoxStory& box);
  void open_download(KeyState& key, BoxStory& box, const LogLine& line);
  void complete_download(KeyState& key, BoxStory& box, const LogLine& line);
  void add_begin(KeyState& key, const LogLine& line);
  // The request set aside, with the begin that followed it, was the box asking again: its
  // download is opened as of that begin. `line` gives the server.
  BoxStory& take_up_set_aside(KeyState& key, const LogLine& line);
  void add_done(KeyState& key, const LogLine& line);
  BoxStory* find_box(const BoxKey& key);
  BoxStory& box_of(const BoxKey& key);
  void add_request(const LogLine& line);
  void apply_request(KeyState& key, BoxStory& box, const LogLine& line);
  void apply_answer(KeyState& key, BoxStory& box, Answer answer,
                    std::optional<uint16_t> offered_version);
  void add_startup_line(const LogLine& line);
  void add_plan_decision(const LogLine& line);
  std::optional<uint16_t> image_version_at(uint16_t server, int32_t data_port) const;
  void adopt(BoxStory& anonymous, const BoxKey& key);
  void add_answer(const LogLine& line);
  void add_download(const LogLine& line);
  void server_started(uint16_t server);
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
  std::vector<std::string> server_names_;
  std::vector<ServerRecord> servers_;
  std::vector<OpenPrefix> open_prefixes_;  // per server
  std::vector<Awaiting> awaiting_answer_;  // per server
  std::vector<LogLine> held_;  // lines of unknown time at the top, until --since is judged
  bool timed_line_seen_ = false;
  bool servers_named_ = false;
  std::vector<uint64_t> hashes_;  // add_lines' look-ups, kept for its next call
  std::optional<int64_t> latest_time_;
  std::optional<int64_t> wall_now_;
  std::map<int64_t, Outcomes> outcomes_;
  std::map<std::pair<uint16_t, std::string>, PlanStanding> plans_;
  bool watching_ = false;
  std::unordered_map<const BoxStory*, Watched> watched_;
  std::vector<const BoxStory*> touched_;
};

// Lines longer than this are counted as other lines without being held in memory.
inline constexpr std::size_t kMaxLogLineBytes = 4096;

// Feeds every line of `file` to `tally` as `server`'s. False when reading fails; errno then tells
// why.
bool read_log(std::FILE* file, LogTally& tally, uint16_t server = 0);

// The server a log file belongs to, by its name: the file name without the directory, without
// the numbers rotation appends (".1", ".2") and then without ".log": "8000" for
// /var/log/velmorin/8000.log and 8000.log.1. Files of one stem are pieces of one server's log.
std::string log_stem(std::string_view path);

// One server's log: its name and its pieces, oldest first.
struct ServerLogs {
  std::string name;
  std::vector<std::string> paths;
};

// The files given, grouped into servers by their stem (log_stem), in the order each stem first
// appears. A server's pieces are put oldest first: the higher the rotation number, the older,
// and the file without one last; pieces of one number keep the order given. Files of one stem in
// different directories are different servers, named by their directory and stem.
std::vector<ServerLogs> group_logs_by_server(const std::vector<std::string>& paths);

// An open piece of a server's log.
struct LogPiece {
  std::string path;  // for messages
  std::FILE* file;
};

// Feeds the lines of several servers' logs to `tally`, each server's pieces read in order as one
// log and the servers' lines merged by time (a line without a time keeps its place after the
// line before it in its log). `pieces[i]` are server i's. False when reading fails, with the
// piece in `failed` and errno telling why.
bool read_logs(const std::vector<std::vector<LogPiece>>& pieces, LogTally& tally,
               std::string& failed);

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
