#include "tools/logstat/logstat.h"

#include <algorithm>
#include <array>

#include "common/text.h"
#include "image/image.h"
#include "table/upgrade_table.h"

namespace velmorin::tools {
namespace {

struct StateNames {
  std::string_view name;
  std::string_view key;
};
constexpr std::array<StateNames, kBoxStateCount> kStateNames{{
    {"current", "current"},
    {"up to date", "up_to_date"},
    {"no image for it", "no_image"},
    {"offered", "offered"},
    {"downloading", "downloading"},
    {"stalled", "stalled"},
    {"downloaded", "downloaded"},
    {"upgraded", "upgraded"},
    {"flash failed", "flash_failed"},
}};

// Code first, then languages by number.
int64_t kind_rank(int32_t option_number) {
  return option_number == kCodeOptionNumber ? INT64_MIN : int64_t{option_number};
}

uint64_t key_number(uint32_t address, int32_t option_number) {
  return uint64_t{address} << 32 | static_cast<uint32_t>(option_number);
}

}  // namespace

std::string_view state_name(BoxState state) {
  return kStateNames[static_cast<std::size_t>(state)].name;
}

std::string_view state_key(BoxState state) {
  return kStateNames[static_cast<std::size_t>(state)].key;
}

LogTally::LogTally(TallyOptions options)
    : options_(std::move(options)), counting_(!options_.since.has_value()) {}

namespace {
uint64_t box_hash(uint32_t address, uint32_t hardware, int32_t option_number, bool asked) {
  return mix_hash((uint64_t{address} << 32 | hardware) ^
                  mix_hash(uint64_t{static_cast<uint32_t>(option_number)} << 1 | asked));
}
}  // namespace

const LogTally::KeyState* LogTally::find_key(uint32_t address, int32_t option_number) const {
  const auto position =
      key_index_.find(mix_hash(key_number(address, option_number)), [&](uint32_t at) {
        return keys_[at].stats.address == address && keys_[at].stats.option_number == option_number;
      });
  return position ? &keys_[*position] : nullptr;
}

LogTally::KeyState& LogTally::key_of(uint32_t address, int32_t option_number) {
  if (const KeyState* found = find_key(address, option_number)) {
    return const_cast<KeyState&>(*found);
  }
  KeyState& key = keys_.emplace_back();
  key.stats.address = address;
  key.stats.option_number = option_number;
  key_index_.add(mix_hash(key_number(address, option_number)),
                 static_cast<uint32_t>(keys_.size() - 1));
  return key;
}

BoxStory* LogTally::find_box(const BoxKey& key) {
  const auto position = box_index_.find(
      box_hash(key.address, key.hardware, key.option_number, key.asked), [&](uint32_t at) {
        const BoxStory& box = boxes_[at];
        return box.address == key.address && box.hardware == key.hardware &&
               box.option_number == key.option_number && box.asked == key.asked;
      });
  return position ? &boxes_[*position] : nullptr;
}

BoxStory& LogTally::box_of(const BoxKey& key) {
  if (BoxStory* found = find_box(key)) return *found;
  BoxStory& box = boxes_.emplace_back();
  box.address = key.address;
  box.hardware = key.hardware;
  box.option_number = key.option_number;
  box.asked = key.asked;
  box_index_.add(box_hash(key.address, key.hardware, key.option_number, key.asked),
                 static_cast<uint32_t>(boxes_.size() - 1));
  return box;
}

void LogTally::touch(BoxStory& box, std::optional<int64_t> time) {
  if (time) {
    if (!box.first_seen) box.first_seen = time;
    box.last_seen = time;
  }
  if (watching_) touched_.push_back(&box);
}

void LogTally::add_line(std::string_view text) {
  const LogLine line = parse_log_line_after(text, open_prefix_);
  add_lines(std::span(&line, 1));
}

namespace {
// The hash of the address and kind a line looks up; nothing for a line that looks nothing up.
std::optional<uint64_t> lookup_hash(const LogLine& line) {
  if (line.event == LogEvent::request && line.kind != kTestKind) {
    return mix_hash(key_number(line.address, option_number_of(line.kind)));
  }
  if (line.event == LogEvent::begin || line.event == LogEvent::done) {
    return mix_hash(key_number(line.address, line.option_number));
  }
  return std::nullopt;
}

// Asks for a record's cache lines (a record spans two) before it is read.
template <typename Record>
void fetch_ahead(const Record* record) {
  const char* bytes = reinterpret_cast<const char*>(record);
  __builtin_prefetch(bytes);
  __builtin_prefetch(bytes + sizeof(Record) - 1);
}

}  // namespace

void LogTally::add_lines(std::span<const LogLine> lines) {
  // For a large fleet each line's look-up is a chain of misses in memory: the index's slot, then
  // the record of the address and kind, then its box. Each is fetched some lines ahead of its
  // use, so that the misses of several lines overlap instead of following one another.
  constexpr std::size_t kSlotsAhead = 48;
  constexpr std::size_t kRecordsAhead = 24;
  constexpr std::size_t kBoxesAhead = 8;
  // 0 for a line that looks nothing up (a hash that is 0 only goes without its fetch ahead).
  hashes_.resize(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) hashes_[i] = lookup_hash(lines[i]).value_or(0);
  const auto likely_key = [&](std::size_t i) -> const KeyState* {
    if (i >= lines.size() || hashes_[i] == 0) return nullptr;
    const auto at = key_index_.likely(hashes_[i]);
    return at ? &keys_[*at] : nullptr;
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i + kSlotsAhead < lines.size() && hashes_[i + kSlotsAhead] != 0) {
      key_index_.prefetch(hashes_[i + kSlotsAhead]);
    }
    if (const KeyState* key = likely_key(i + kRecordsAhead)) fetch_ahead(key);
    if (const KeyState* key = likely_key(i + kBoxesAhead); key && key->box) fetch_ahead(key->box);
    count_line(lines[i]);
  }
}

void LogTally::count_line(const LogLine& line) {
  ++lines_.read;
  if (!counting_) {
    const bool download_line = line.event == LogEvent::begin || line.event == LogEvent::done;
    if (download_line && line.time && *line.time >= *options_.since) {
      counting_ = true;
    } else {
      ++lines_.before_since;
      return;
    }
  }
  if (line.time && (!latest_time_ || *line.time > *latest_time_)) latest_time_ = line.time;
  switch (line.event) {
    case LogEvent::other:
      ++lines_.other;
      return;
    case LogEvent::output_blocked:
      lines_.dropped += line.dropped_lines;
      return;
    case LogEvent::server_ready:
      ++lines_.server_starts;
      server_started();
      return;
    case LogEvent::request:
      ++lines_.requests;
      add_request(line);
      return;
    case LogEvent::answer:
      ++lines_.answers;
      add_answer(line);
      return;
    case LogEvent::begin:
    case LogEvent::done:
      add_download(line);
      return;
  }
}

void LogTally::add_request(const LogLine& line) {
  awaiting_answer_ = nullptr;
  if (line.kind == kTestKind) {
    ++lines_.testok_requests;
    return;
  }
  const int32_t option = option_number_of(line.kind);
  KeyState& key = key_of(line.address, option);
  const BoxKey box_key{line.address, line.hardware, option, true};
  // Mostly the box that asked last from this address: found without a look-up of its own.
  const bool same_box = key.box != nullptr && key.box->asked && key.box->hardware == line.hardware;
  if (key.box != nullptr && !key.box->asked && find_box(box_key) == nullptr) {
    adopt(*key.box, box_key);
  }
  BoxStory& box = same_box ? *key.box : box_of(box_key);
  // Another hardware code behind the same address, or a request while a download from it is
  // open, means more than one box shares the address.
  if (key.box != nullptr && key.box != &box && key.box->asked) key.stats.shared = true;
  if (key.open) key.asked_while_open = true;
  key.box = &box;

  if (box.phase == BoxStory::Phase::completed && !box.known_after) {
    box.version_after = line.version;
    box.known_after = true;
    if (line.time && box.known_before) {
      Outcomes& outcomes = outcomes_[*line.time / 60 * 60];
      ++(line.version != box.version_before ? outcomes.upgraded : outcomes.failed);
    }
  }
  // A box asking again has given up a download it had open.
  if (box.phase == BoxStory::Phase::open) box.phase = BoxStory::Phase::asking;
  if (!box.known_last) box.version_first = line.version;
  box.version_last = line.version;
  box.known_last = true;
  box.software_type = line.software_type;
  box.kind = line.kind;
  awaiting_answer_ = &box;
  touch(box, line.time);
}

void LogTally::adopt(BoxStory& anonymous, const BoxKey& key) {
  // The downloads seen before the box's first request (at the top of a rotated log) are its own.
  BoxStory story = anonymous;
  anonymous.merged = true;
  ++merged_boxes_;
  std::erase(touched_, &anonymous);
  watched_.erase(&anonymous);
  BoxStory& box = box_of(key);
  story.hardware = key.hardware;
  story.asked = true;
  box = story;
  key_of(box.address, box.option_number).box = &box;
}

void LogTally::add_answer(const LogLine& line) {
  if (awaiting_answer_ == nullptr) return;
  BoxStory& box = *awaiting_answer_;
  awaiting_answer_ = nullptr;
  if (line.answer == Answer::descriptor) {
    box.last_answer = Answer::descriptor;
    box.offered = true;
  } else if (line.answer == Answer::none) {
    box.last_answer = Answer::none;
  }
  touch(box, std::nullopt);
}

void LogTally::add_download(const LogLine& line) {
  KeyState& key = key_of(line.address, line.option_number);
  if (key.box == nullptr) key.box = &box_of(BoxKey{line.address, 0, line.option_number, false});
  BoxStory& box = *key.box;
  if (line.event == LogEvent::begin) {
    ++lines_.begin;
    if (key.open) {
      ++lines_.repeated_begin;
    } else {
      ++key.stats.begun;
      ++box.begun;
      key.open = true;
      key.begin_time = line.time;
      key.asked_while_open = false;
    }
    if (box.phase != BoxStory::Phase::open) {
      box.phase = BoxStory::Phase::open;
      box.begin_time = line.time;
      box.version_before = box.version_last;
      box.known_before = box.known_last;
      box.known_after = false;
    }
    key.last_was_done = false;
    touch(box, line.time);
    return;
  }
  ++lines_.done;
  if (key.open) {
    ++key.stats.completed;
    ++box.completed;
    box.last_seconds.reset();
    if (key.begin_time && line.time && *line.time >= *key.begin_time) {
      const int64_t seconds = *line.time - *key.begin_time;
      box.last_seconds = seconds;
      key.stats.seconds_min = key.stats.timed == 0 ? seconds : std::min(key.stats.seconds_min, seconds);
      key.stats.seconds_max = key.stats.timed == 0 ? seconds : std::max(key.stats.seconds_max, seconds);
      key.stats.seconds_total += seconds;
      ++key.stats.timed;
    }
    key.open = false;
  } else if (key.last_was_done) {
    ++lines_.repeated_done;
    // Two downloads ending one after the other, after a request came in while one was open.
    if (key.asked_while_open) key.stats.shared = true;
  } else {
    ++key.stats.done_without_begin;
    ++box.completed;
    box.last_seconds.reset();
  }
  if (box.phase != BoxStory::Phase::completed || !key.last_was_done) {
    // A done whose begin is not in the input: the version before is the last one reported.
    if (box.phase != BoxStory::Phase::open) {
      box.version_before = box.version_last;
      box.known_before = box.known_last;
    }
    box.phase = BoxStory::Phase::completed;
    box.known_after = false;
  }
  key.last_was_done = true;
  touch(box, line.time);
}

void LogTally::server_started() {
  awaiting_answer_ = nullptr;
  for (KeyState& key : keys_) {
    if (key.open) ++key.stats.incomplete;
    key.open = false;
    key.last_was_done = false;
    key.asked_while_open = false;
  }
  for (BoxStory& box : boxes_) {
    if (!box.merged && box.phase == BoxStory::Phase::open) {
      box.phase = BoxStory::Phase::stalled;
      touch(box, std::nullopt);
    }
  }
}

void LogTally::finish() {
  for (KeyState& key : keys_) {
    if (key.open) ++key.stats.incomplete;
    key.open = false;
  }
}

BoxState LogTally::state_of(const BoxStory& box, std::optional<int64_t> now) const {
  if (!now) now = latest_time_;
  switch (box.phase) {
    case BoxStory::Phase::open:
      if (box.begin_time && now && *now - *box.begin_time >= options_.stall_seconds) {
        return BoxState::stalled;
      }
      return BoxState::downloading;
    case BoxStory::Phase::stalled:
      return BoxState::stalled;
    case BoxStory::Phase::completed:
      if (!box.known_after || !box.known_before) return BoxState::downloaded;
      return box.version_after != box.version_before ? BoxState::upgraded
                                                     : BoxState::flash_failed;
    case BoxStory::Phase::asking:
      break;
  }
  if (box.last_answer == Answer::descriptor || (!box.last_answer && box.offered)) {
    return BoxState::offered;
  }
  if (!options_.images) return BoxState::current;
  const ImageFit fit = options_.images->fit_for_box(
      box.kind, "", box.hardware, uint32_t{box.software_type} << 16 | box.version_last);
  return fit == ImageFit::not_newer ? BoxState::up_to_date : BoxState::no_image;
}

std::vector<const DownloadStats*> LogTally::download_rows() const {
  std::vector<const DownloadStats*> rows;
  rows.reserve(keys_.size());
  for (const KeyState& key : keys_) {
    if (key.stats.begun + key.stats.completed + key.stats.done_without_begin > 0) {
      rows.push_back(&key.stats);
    }
  }
  std::sort(rows.begin(), rows.end(), [](const DownloadStats* a, const DownloadStats* b) {
    return std::pair(a->address, kind_rank(a->option_number)) <
           std::pair(b->address, kind_rank(b->option_number));
  });
  return rows;
}

std::vector<const BoxStory*> LogTally::box_rows() const {
  std::vector<const BoxStory*> rows;
  rows.reserve(boxes_.size());
  each_box([&rows](const BoxStory* box) { rows.push_back(box); });
  std::sort(rows.begin(), rows.end(), [](const BoxStory* a, const BoxStory* b) {
    return std::tuple(a->address, kind_rank(a->option_number), a->hardware, a->asked) <
           std::tuple(b->address, kind_rank(b->option_number), b->hardware, b->asked);
  });
  return rows;
}

DownloadStats LogTally::totals() const {
  DownloadStats sum;
  for (const KeyState& key : keys_) {
    sum.begun += key.stats.begun;
    sum.completed += key.stats.completed;
    sum.incomplete += key.stats.incomplete;
    sum.done_without_begin += key.stats.done_without_begin;
  }
  return sum;
}

bool LogTally::is_shared(const BoxStory& box) const {
  const KeyState* key = find_key(box.address, box.option_number);
  return key != nullptr && key->stats.shared;
}

std::vector<StateChange> LogTally::take_changes(std::optional<int64_t> now) {
  std::vector<StateChange> changes;
  // Downloads can stall with no line at all: every open one is looked at again.
  each_box([this](const BoxStory* box) {
    if (box->phase == BoxStory::Phase::open) touched_.push_back(box);
  });
  for (const BoxStory* box : touched_) {
    Watched& watched = watched_[box];
    const BoxState state = state_of(*box, now);
    if (watched.reported == state) continue;
    changes.push_back(StateChange{box, watched.reported, state});
    watched.reported = state;
  }
  touched_.clear();
  return changes;
}

bool read_log(std::FILE* file, LogTally& tally) {
  // Lines are parsed a batch at a time and then counted together, so that the batch's look-ups
  // overlap (see add_lines) while the parsed lines stay in this core's cache.
  constexpr std::size_t kLinesPerBatch = 4096;
  std::vector<char> buffer(1 << 20);
  std::vector<LogLine> batch;
  batch.reserve(kLinesPerBatch);
  LineSplitter splitter;
  OpenPrefix& open = tally.open_prefix();
  const auto add = [&](std::string_view line) {
    parse_log_line_into(line, open, batch.emplace_back());
    if (batch.size() == kLinesPerBatch) {
      tally.add_lines(batch);
      batch.clear();
    }
  };
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) {
    splitter.feed(std::string_view(buffer.data(), got), add);
  }
  if (std::ferror(file)) return false;
  splitter.end(add);
  tally.add_lines(batch);
  return true;
}

std::string duration_text(std::optional<int64_t> seconds) {
  if (!seconds) return "?";
  const long long s = *seconds;
  if (s < 1) return "<1s";
  if (s < 60) return format_text("%llds", s);
  if (s < 3600) return format_text("%lldm%02llds", s / 60, s % 60);
  return format_text("%lldh%02lldm%02llds", s / 3600, s / 60 % 60, s % 60);
}

}  // namespace velmorin::tools
