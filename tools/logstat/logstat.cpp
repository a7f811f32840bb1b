#include "tools/logstat/logstat.h"

#include <algorithm>
#include <array>

#include "common/text.h"
#include "image/image.h"
#include "table/upgrade_table.h"
#include "tools/common/arguments.h"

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
    : options_(std::move(options)),
      counting_(!options_.since.has_value()),
      server_names_{""},
      servers_(1),
      open_prefixes_(1),
      awaiting_answer_(1) {}

uint16_t LogTally::add_server(std::string name) {
  // The first server named is server 0, unnamed until then. Names are kept as printed, since a
  // file name may hold any bytes.
  if (!servers_named_) {
    servers_named_ = true;
    server_names_.front() = escaped_text(name);
    return 0;
  }
  server_names_.push_back(escaped_text(name));
  servers_.emplace_back();
  open_prefixes_.emplace_back();
  awaiting_answer_.emplace_back();
  return static_cast<uint16_t>(server_names_.size() - 1);
}

std::string_view LogTally::server_name(uint16_t server) const {
  return server < server_names_.size() ? std::string_view(server_names_[server]) : "";
}

OpenPrefix& LogTally::open_prefix(uint16_t server) { return open_prefixes_.at(server); }

namespace {
uint64_t server_key(uint16_t server, uint32_t address, int32_t option_number) {
  return mix_hash(key_number(address, option_number)) ^ mix_hash(uint64_t{server} + 1);
}

uint64_t box_hash(std::string_view name, uint32_t address, uint32_t hardware, int32_t option_number,
                  bool asked) {
  // A named box is its name wherever it asks from; the others are their address.
  const uint64_t who = name.empty() ? uint64_t{address} : std::hash<std::string_view>{}(name);
  return mix_hash((who << 32 ^ who) ^ hardware) ^
         mix_hash(uint64_t{static_cast<uint32_t>(option_number)} << 2 | uint64_t{asked} << 1 |
                  uint64_t{!name.empty()});
}
}  // namespace

const LogTally::KeyState* LogTally::find_key(uint16_t server, uint32_t address,
                                             int32_t option_number) const {
  const auto position =
      key_index_.find(server_key(server, address, option_number), [&](uint32_t at) {
        const DownloadStats& stats = keys_[at].stats;
        return stats.address == address && stats.option_number == option_number &&
               stats.server == server;
      });
  return position ? &keys_[*position] : nullptr;
}

LogTally::KeyState& LogTally::key_of(uint16_t server, uint32_t address, int32_t option_number) {
  if (const KeyState* found = find_key(server, address, option_number)) {
    return const_cast<KeyState&>(*found);
  }
  KeyState& key = keys_.emplace_back();
  key.position = static_cast<uint32_t>(keys_.size() - 1);
  key.stats.server = server;
  key.stats.address = address;
  key.stats.option_number = option_number;
  key_index_.add(server_key(server, address, option_number),
                 static_cast<uint32_t>(keys_.size() - 1));
  return key;
}

const LogTally::KeyState* LogTally::key_of_box(const BoxStory& box) const {
  if (box.claim > 0) return &keys_[box.claim - 1];
  return find_key(box.server, box.address, box.option_number);
}

BoxStory* LogTally::find_box(const BoxKey& key) {
  const auto position = box_index_.find(
      box_hash(key.name, key.address, key.hardware, key.option_number, key.asked),
      [&](uint32_t at) {
        const BoxStory& box = boxes_[at];
        return box.name == key.name && (!key.name.empty() || box.address == key.address) &&
               box.hardware == key.hardware && box.option_number == key.option_number &&
               box.asked == key.asked;
      });
  return position ? &boxes_[*position] : nullptr;
}

BoxStory& LogTally::box_of(const BoxKey& key) {
  if (BoxStory* found = find_box(key)) return *found;
  BoxStory& box = boxes_.emplace_back();
  box.name = key.name;
  box.address = key.address;
  box.hardware = key.hardware;
  box.option_number = key.option_number;
  box.asked = key.asked;
  box_index_.add(box_hash(key.name, key.address, key.hardware, key.option_number, key.asked),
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

void LogTally::add_line(std::string_view text, uint16_t server) {
  LogLine line = parse_log_line_after(text, open_prefix(server));
  line.server = server;
  add_lines(std::span(&line, 1));
}

namespace {
// The hash of the address and kind a line looks up; nothing for a line that looks nothing up.
std::optional<uint64_t> lookup_hash(const LogLine& line) {
  if (line.event == LogEvent::request && line.kind != kTestKind) {
    return server_key(line.server, line.address, option_number_of(line.kind));
  }
  if (line.event == LogEvent::begin || line.event == LogEvent::done) {
    return server_key(line.server, line.address, line.option_number);
  }
  return std::nullopt;
}

// Asks for a record's cache lines (a record spans three or four) before it is read.
template <typename Record>
void fetch_ahead(const Record* record) {
  constexpr std::size_t kCacheLine = 64;
  const char* bytes = reinterpret_cast<const char*>(record);
  for (std::size_t offset = 0; offset < sizeof(Record); offset += kCacheLine) {
    __builtin_prefetch(bytes + offset);
  }
  __builtin_prefetch(bytes + sizeof(Record) - 1);
}

bool is_timed_event(const LogLine& line) {
  return line.time && (line.event == LogEvent::request || line.event == LogEvent::begin ||
                       line.event == LogEvent::done);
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

// Whether counting starts or goes on with `line`. Lines are passed over until the first request
// or download line at or after the --since time; lines of unknown time before any line of a
// known one are held until it tells which side of that time they are on.
bool LogTally::reached_since(const LogLine& line) {
  constexpr std::size_t kMostHeld = 1024;
  if (is_timed_event(line)) {
    std::vector<LogLine> held;
    if (!timed_line_seen_) held.swap(held_);
    timed_line_seen_ = true;
    if (*line.time < *options_.since) {
      lines_.before_since += static_cast<int64_t>(held.size()) + 1;
      return false;
    }
    counting_ = true;
    for (const LogLine& earlier : held) count_event(earlier);
    return true;
  }
  if (!timed_line_seen_ && held_.size() < kMostHeld) {
    held_.push_back(line);
    return false;
  }
  ++lines_.before_since;
  return false;
}

void LogTally::count_line(const LogLine& line) {
  ++lines_.read;
  ServerLog& log = servers_.at(line.server).log;
  ++log.lines_read;
  if (line.time && (!log.last_line_time || *line.time > *log.last_line_time)) {
    log.last_line_time = line.time;
  }
  // Start-up lines say which images a server offers, whatever time counting starts at.
  if (line.event == LogEvent::data_stream || line.event == LogEvent::image_found) {
    add_startup_line(line);
    return;
  }
  // So do the server's decisions under its plan: where an image stands is no count of a period.
  if (line.event == LogEvent::plan_decision) {
    add_plan_decision(line);
    return;
  }
  if (!counting_ && !reached_since(line)) return;
  count_event(line);
}

void LogTally::add_startup_line(const LogLine& line) {
  ++lines_.other;
  ServerRecord& server = servers_.at(line.server);
  // A start begins with its first data stream line, or with its first image line when the
  // server printed none (below -d1).
  const bool new_start =
      line.event == LogEvent::data_stream ? line.stream_index == 0 : server.started;
  if (new_start) {
    server.data_ports.clear();
    server.image_versions.clear();
    server.started = false;
  }
  if (line.event == LogEvent::data_stream) {
    // A data stream line of an index already seen or beyond the next is not this start's.
    if (line.stream_index == server.data_ports.size()) server.data_ports.push_back(line.data_port);
  } else {
    server.image_versions.push_back(line.version);
  }
}

void LogTally::add_plan_decision(const LogLine& line) {
  ++lines_.other;
  if (counting_ && line.time && (!latest_time_ || *line.time > *latest_time_)) {
    latest_time_ = line.time;
  }
  const PlanDecision& decision = *line.plan;
  PlanStanding& standing = plans_[{line.server, decision.image}];
  standing.server = line.server;
  standing.image = decision.image;
  if (line.time) standing.decided_at = line.time;
  const auto run = [&standing] {
    standing.halted = false;
    standing.halt.reset();
    standing.halted_since.reset();
  };
  switch (decision.kind) {
    case PlanDecisionKind::wave_opened:
      standing.wave = decision.wave;
      standing.waves = decision.waves;
      standing.wave_since = line.time;
      return;
    case PlanDecisionKind::halted_failed:
    case PlanDecisionKind::halted_missing:
      standing.halted = true;
      standing.halt = decision;
      standing.halted_since = line.time;
      return;
    case PlanDecisionKind::resumed:
      run();
      standing.resumed_at = line.time;
      return;
    case PlanDecisionKind::in_force:
      // Written at each start and reload: it confirms what earlier lines told, or tells it for
      // the first time when they are in an older log.
      if (decision.halted) {
        if (!standing.halted) {
          run();
          standing.halted = true;
        }
        return;
      }
      run();
      if (standing.wave != decision.wave || standing.waves != decision.waves) {
        standing.wave_since.reset();
      }
      standing.wave = decision.wave;
      standing.waves = decision.waves;
      return;
  }
}

std::vector<const PlanStanding*> LogTally::plan_rows() const {
  std::vector<const PlanStanding*> rows;
  rows.reserve(plans_.size());
  for (const auto& [key, standing] : plans_) rows.push_back(&standing);
  return rows;
}

std::optional<uint16_t> LogTally::image_version_at(uint16_t server, int32_t data_port) const {
  const ServerRecord& record = servers_.at(server);
  const auto found = std::find(record.data_ports.begin(), record.data_ports.end(), data_port);
  const auto index = static_cast<std::size_t>(found - record.data_ports.begin());
  if (found == record.data_ports.end() || index >= record.image_versions.size()) {
    return std::nullopt;
  }
  return record.image_versions[index];
}

std::optional<uint16_t> LogTally::offered_version(const BoxStory& box) const {
  if (box.known_offered_version) return box.offered_version;
  if (!options_.images || !box.asked || !(box.offered || box.begun > 0 || box.completed > 0)) {
    return std::nullopt;
  }
  const uint16_t version = box.known_before ? box.version_before : box.version_first;
  const auto record = options_.images->find_record(box.kind, box.name, box.hardware,
                                                   uint32_t{box.software_type} << 16 | version);
  if (!record) return std::nullopt;
  return static_cast<uint16_t>(options_.images->records()[*record].version);
}

void LogTally::count_event(const LogLine& line) {
  if (line.time && (!latest_time_ || *line.time > *latest_time_)) latest_time_ = line.time;
  switch (line.event) {
    case LogEvent::other:
      ++lines_.other;
      return;
    case LogEvent::output_blocked:
      lines_.dropped += line.dropped_lines;
      servers_.at(line.server).log.lines_lost += line.dropped_lines;
      return;
    case LogEvent::data_stream:
    case LogEvent::image_found:
    case LogEvent::plan_decision:
      return;  // taken by count_line
    case LogEvent::server_ready:
      ++lines_.server_starts;
      server_started(line.server);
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
    case LogEvent::done: {
      KeyState& key = key_of(line.server, line.address, line.option_number);
      line.event == LogEvent::begin ? add_begin(key, line) : add_done(key, line);
      return;
    }
  }
}

bool LogTally::is_late_copy(const BoxStory& box, const LogLine& line) const {
  if (!line.time) return false;
  const auto within = [&](const std::optional<int64_t>& since) {
    return since && *line.time >= *since && *line.time - *since < options_.late_copy_seconds;
  };
  // A copy of the request that started the download, delayed past its done, or duplicated
  // while it runs.
  const bool before_version = box.known_before && line.version == box.version_before;
  if (box.phase == BoxStory::Phase::completed && !box.known_after && before_version &&
      within(box.done_time)) {
    return true;
  }
  return box.phase == BoxStory::Phase::open && box.known_last && line.version == box.version_last &&
         within(box.request_time);
}

void LogTally::claim(KeyState& key, BoxStory& box) {
  if (box.claim == key.position + 1) return;
  release(box);
  key.claimants.push_back(&box);
  box.claim = key.position + 1;
}

void LogTally::release(BoxStory& box) {
  if (box.claim == 0) return;
  keys_[box.claim - 1].claimants.erase(&box);
  box.claim = 0;
}

void LogTally::add_request(const LogLine& line) {
  Awaiting& awaiting = awaiting_answer_.at(line.server);
  awaiting = Awaiting{};
  if (line.kind == kTestKind) {
    ++lines_.testok_requests;
    return;
  }
  const int32_t option = option_number_of(line.kind);
  KeyState& key = key_of(line.server, line.address, option);
  key.asked = true;
  const BoxKey box_key{line.name, line.address, line.hardware, option, true};
  // Mostly the box that asked last from this address: found without a look-up of its own.
  const bool same_box = key.box != nullptr && key.box->asked &&
                        key.box->hardware == line.hardware && key.box->name == line.name;
  if (key.box != nullptr && !key.box->asked && find_box(box_key) == nullptr) {
    adopt(*key.box, box_key);
  }
  BoxStory& box = same_box ? *key.box : box_of(box_key);
  if (is_late_copy(box, line)) {
    // A request set aside, then a begin, and now the box asks again at once, before the done
    // of that download is logged (its data thread wrote it late): the request set aside was
    // the box asking again, and that download is open.
    if (key.set_aside && key.set_aside->box == &box && key.set_aside->begin_time &&
        box.phase == BoxStory::Phase::completed) {
      take_up_set_aside(key, line);
    }
    // Its answer changes nothing either: the box no longer waits for it. The copy is kept
    // aside: a begin after the box's done, then a done, with no other box downloading, show
    // that the box itself asked again (a box that downloads again at once, as a load test does,
    // whose request the log may show before the done its data thread wrote). A late copy of
    // block 0's request alone makes no download.
    ++lines_.late_requests;
    key.set_aside =
        std::make_unique<SetAside>(SetAside{&box, line, std::nullopt, std::nullopt, std::nullopt});
    awaiting = Awaiting{&box, &key, true};
    return;
  }
  apply_request(key, box, line);
}

void LogTally::apply_request(KeyState& key, BoxStory& box, const LogLine& line) {
  Awaiting& awaiting = awaiting_answer_.at(line.server);
  if (key.set_aside && key.set_aside->box == &box) key.set_aside.reset();
  // One name asking from another address while it waits or downloads at the first is more than
  // one box: the name is not the box's own alone, and its story is several boxes'.
  if (!box.name.empty() && box.claim > 0 && box.address != line.address) box.uncertain = true;
  // Another box behind the same address, or a request while a download from it is open, means
  // more than one box may share the address.
  if (key.box != nullptr && key.box != &box && key.box->asked) key.stats.shared = true;
  if (key.open > 0) key.asked_while_open = true;
  key.box = &box;
  box.address = line.address;
  box.server = line.server;
  box.request_time = line.time;

  if (box.phase == BoxStory::Phase::open && box.known_before &&
      line.version != box.version_before && box.uncertain) {
    // Back on another version while its download looked open, where a done could have been
    // given to another box behind its address: that done was its own.
    release(box);
    box.phase = BoxStory::Phase::completed;
    ++box.completed;
    box.done_time = line.time;
    box.known_after = false;
  }
  if (box.phase == BoxStory::Phase::completed && !box.known_after) {
    box.version_after = line.version;
    box.known_after = true;
    if (line.time && box.known_before) {
      Outcomes& outcomes = outcomes_[*line.time / 60 * 60];
      ++(line.version != box.version_before ? outcomes.upgraded : outcomes.failed);
    }
  }
  // A box asking again has given up a download it had open. One that had stalled by then (on
  // the wall clock too, when it is followed live) stays counted as stalled.
  if (box.phase == BoxStory::Phase::open) {
    const auto judged_at =
        wall_now_ && (!line.time || *wall_now_ > *line.time) ? wall_now_ : line.time;
    const bool stalled = state_of(box, judged_at) == BoxState::stalled;
    box.phase = BoxStory::Phase::asking;
    if (box.claim > 0) {
      KeyState& given_up = keys_[box.claim - 1];
      given_up.open = std::max(given_up.open - 1, 0);
      ++given_up.stats.incomplete;
      if (stalled) ++given_up.stats.stalled;
    }
    release(box);
  }
  if (!box.known_last) box.version_first = line.version;
  box.version_last = line.version;
  box.known_last = true;
  box.software_type = line.software_type;
  box.kind = line.kind;
  awaiting = Awaiting{&box, &key};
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
  story.name = key.name;
  story.hardware = key.hardware;
  story.asked = true;
  box = story;
  KeyState& downloads = key_of(box.server, box.address, box.option_number);
  downloads.box = &box;
  downloads.claimants.each([&](BoxStory*& claimant) {
    if (claimant == &anonymous) claimant = &box;
  });
  if (downloads.done_by == &anonymous) downloads.done_by = &box;
  anonymous.claim = 0;
}

void LogTally::add_answer(const LogLine& line) {
  Awaiting& awaiting = awaiting_answer_.at(line.server);
  if (awaiting.box == nullptr) return;
  BoxStory& box = *awaiting.box;
  KeyState& key = *awaiting.key;
  const bool set_aside = awaiting.set_aside;
  awaiting = Awaiting{};
  const std::optional<uint16_t> version = line.answer == Answer::descriptor
                                              ? image_version_at(line.server, line.data_port)
                                              : std::nullopt;
  if (set_aside) {
    if (key.set_aside && key.set_aside->box == &box) {
      key.set_aside->answer = line.answer;
      key.set_aside->offered_version = version;
    }
    return;
  }
  apply_answer(key, box, line.answer, version);
}

void LogTally::apply_answer(KeyState& key, BoxStory& box, Answer answer,
                            std::optional<uint16_t> offered_version) {
  if (answer == Answer::descriptor) {
    box.offered_version = offered_version.value_or(0);
    box.known_offered_version = offered_version.has_value();
    box.last_answer = Answer::descriptor;
    box.offered = true;
    box.awaiting_download = true;
    key.offered_since_done = true;
    claim(key, box);
  } else if (answer == Answer::none) {
    box.last_answer = Answer::none;
    box.awaiting_download = false;
    release(box);
  }
  touch(box, std::nullopt);
}

void LogTally::open_download(KeyState& key, BoxStory& box, const LogLine& line) {
  ++key.stats.begun;
  ++box.begun;
  if (key.open == 0) key.begin_time = line.time;
  ++key.open;
  box.awaiting_download = false;
  box.phase = BoxStory::Phase::open;
  box.begin_time = line.time;
  box.version_before = box.version_last;
  box.known_before = box.known_last;
  box.known_after = false;
}

void LogTally::complete_download(KeyState& key, BoxStory& box, const LogLine& line) {
  ++key.stats.completed;
  ++box.completed;
  key.open = std::max(key.open - 1, 0);
  box.last_seconds.reset();
  if (box.begin_time && line.time && *line.time >= *box.begin_time) {
    const int64_t seconds = *line.time - *box.begin_time;
    box.last_seconds = seconds;
    DownloadStats& stats = key.stats;
    stats.seconds_min = stats.timed == 0 ? seconds : std::min(stats.seconds_min, seconds);
    stats.seconds_max = stats.timed == 0 ? seconds : std::max(stats.seconds_max, seconds);
    stats.seconds_total += seconds;
    ++stats.timed;
    if (seconds >= options_.stall_seconds) ++stats.stalled;
  }
  box.phase = BoxStory::Phase::completed;
  box.done_time = line.time;
  box.known_after = false;
}

void LogTally::add_begin(KeyState& key, const LogLine& line) {
  ++lines_.begin;
  BoxStory* waiting = nullptr;
  key.claimants.each([&](BoxStory* claimant) {
    if (claimant->awaiting_download) waiting = claimant;  // the last given a descriptor
  });
  if (waiting == nullptr && key.set_aside && key.set_aside->answer == Answer::descriptor &&
      key.set_aside->box->phase == BoxStory::Phase::completed && !key.set_aside->begin_time) {
    // Perhaps the box asked again: a done will tell.
    key.set_aside->begin_time = line.time.value_or(INT64_MIN);
  }
  if (waiting != nullptr) {
    // With another box waiting or downloading here, the line may be that one's.
    if (key.claimants.size() > 1) {
      key.stats.shared = true;
      key.claimants.each([](BoxStory* claimant) { claimant->uncertain = true; });
    }
    open_download(key, *waiting, line);
    key.last_was_done = false;
    touch(*waiting, line.time);
    return;
  }
  // No box waits to begin: a repeat of a download begun, or, where no request tells, a new one
  // unless one is open or none was offered since the last done.
  const bool repeat = !key.claimants.empty() || key.open > 0 ||
                      (key.asked && key.last_was_done && !key.offered_since_done);
  if (repeat) {
    ++lines_.repeated_begin;
    return;
  }
  if (key.box == nullptr) key.box = &box_of(BoxKey{"", line.address, 0, line.option_number, false});
  BoxStory& box = *key.box;
  open_download(key, box, line);
  box.server = line.server;
  claim(key, box);
  key.last_was_done = false;
  touch(box, line.time);
}

BoxStory& LogTally::take_up_set_aside(KeyState& key, const LogLine& line) {
  const SetAside asked = *key.set_aside;
  // A box known by its address alone may as well be another box behind that address: the log
  // cannot tell them apart, so the address's counts are merged.
  if (asked.box->name.empty()) key.stats.shared = true;
  key.set_aside.reset();
  --lines_.late_requests;
  --lines_.repeated_begin;
  // Another request of this server may still wait for its answer.
  const Awaiting before = awaiting_answer_.at(line.server);
  apply_request(key, *asked.box, asked.request);
  apply_answer(key, *asked.box, Answer::descriptor, asked.offered_version);
  awaiting_answer_.at(line.server) = before;
  LogLine begun = line;
  begun.time =
      *asked.begin_time == INT64_MIN ? std::nullopt : std::optional<int64_t>(*asked.begin_time);
  open_download(key, *asked.box, begun);
  return *asked.box;
}

void LogTally::add_done(KeyState& key, const LogLine& line) {
  ++lines_.done;
  BoxStory* first_open = nullptr;
  std::size_t open_count = 0;
  key.claimants.each([&](BoxStory* claimant) {
    if (claimant->phase != BoxStory::Phase::open) return;
    ++open_count;
    if (first_open == nullptr ||
        claimant->begin_time.value_or(INT64_MIN) < first_open->begin_time.value_or(INT64_MIN)) {
      first_open = claimant;
    }
  });
  if (first_open == nullptr && key.set_aside && key.set_aside->begin_time &&
      key.set_aside->box->phase == BoxStory::Phase::completed) {
    // The request taken for a late copy, a begin and now a done: the box asked again.
    first_open = &take_up_set_aside(key, line);
    open_count = 1;
  }
  if (first_open != nullptr) {
    // Several downloads open, or the repeat of a done just logged for another box: the line may
    // be another's.
    const bool recent_done = key.last_was_done && key.done_by != first_open && line.time &&
                             key.done_time &&
                             *line.time - *key.done_time < options_.late_copy_seconds;
    if (open_count > 1 || recent_done) {
      key.stats.shared = true;
      key.claimants.each([](BoxStory* claimant) {
        if (claimant->phase == BoxStory::Phase::open) claimant->uncertain = true;
      });
      if (recent_done) const_cast<BoxStory*>(key.done_by)->uncertain = true;
    }
    BoxStory& box = *first_open;
    release(box);
    complete_download(key, box, line);
    key.last_was_done = true;
    key.done_time = line.time;
    key.done_by = &box;
    key.offered_since_done = false;
    touch(box, line.time);
    return;
  }
  if (key.last_was_done) {
    ++lines_.repeated_done;
    // Two downloads ending apart, after a request came in while one was open: one box behind
    // the address gave way to another of the same name or address.
    const bool apart =
        !line.time || !key.done_time || *line.time - *key.done_time >= options_.late_copy_seconds;
    if (key.asked_while_open && apart) key.stats.shared = true;
    key.asked_while_open = false;
    return;
  }
  // A done whose begin is not in the input: the version before is the last one reported.
  if (key.box == nullptr) key.box = &box_of(BoxKey{"", line.address, 0, line.option_number, false});
  BoxStory& box = *key.box;
  ++key.stats.done_without_begin;
  ++box.completed;
  box.server = line.server;
  box.last_seconds.reset();
  release(box);
  box.awaiting_download = false;
  box.version_before = box.version_last;
  box.known_before = box.known_last;
  box.phase = BoxStory::Phase::completed;
  box.done_time = line.time;
  box.known_after = false;
  key.open = 0;
  key.last_was_done = true;
  key.done_time = line.time;
  key.done_by = &box;
  key.offered_since_done = false;
  touch(box, line.time);
}

void LogTally::server_started(uint16_t server) {
  awaiting_answer_.at(server) = Awaiting{};
  for (KeyState& key : keys_) {
    if (key.stats.server != server) continue;
    key.stats.incomplete += key.open;
    key.stats.stalled += key.open;
    key.open = 0;
    key.last_was_done = false;
    key.asked_while_open = false;
    key.set_aside.reset();
    key.claimants.each([&](BoxStory* box) {
      if (box->phase == BoxStory::Phase::open) box->phase = BoxStory::Phase::stalled;
      box->claim = 0;
      touch(*box, std::nullopt);
    });
    key.claimants.clear();
  }
}

void LogTally::finish() {
  if (!counting_) {
    lines_.before_since += static_cast<int64_t>(held_.size());
    held_.clear();
  }
  for (KeyState& key : keys_) {
    key.stats.incomplete += key.open;
    key.open = 0;
  }
}

BoxState LogTally::state_of(const BoxStory& box, std::optional<int64_t> now) const {
  if (!now) now = wall_now_ ? wall_now_ : latest_time_;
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
      return box.version_after != box.version_before ? BoxState::upgraded : BoxState::flash_failed;
    case BoxStory::Phase::asking:
      break;
  }
  if (box.last_answer == Answer::descriptor || (!box.last_answer && box.offered)) {
    return BoxState::offered;
  }
  if (!options_.images) return BoxState::current;
  const ImageFit fit = options_.images->fit_for_box(
      box.kind, box.name, box.hardware, uint32_t{box.software_type} << 16 | box.version_last);
  return fit == ImageFit::not_newer ? BoxState::up_to_date : BoxState::no_image;
}

int64_t LogTally::stalled_downloads(std::optional<int64_t> now) const {
  int64_t stalled = 0;
  for (const auto& [server_and_kind, count] : stalled_downloads_by_server(now)) stalled += count;
  return stalled;
}

std::map<std::pair<uint16_t, int32_t>, int64_t> LogTally::stalled_downloads_by_server(
    std::optional<int64_t> now) const {
  std::map<std::pair<uint16_t, int32_t>, int64_t> stalled;
  for (const KeyState& key : keys_) {
    if (key.stats.stalled > 0) {
      stalled[{key.stats.server, key.stats.option_number}] += key.stats.stalled;
    }
  }
  each_box([&](const BoxStory* box) {
    if (box->phase == BoxStory::Phase::open && state_of(*box, now) == BoxState::stalled) {
      ++stalled[{box->server, box->option_number}];
    }
  });
  return stalled;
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
    return std::tuple(a->address, kind_rank(a->option_number), a->server) <
           std::tuple(b->address, kind_rank(b->option_number), b->server);
  });
  return rows;
}

std::vector<const BoxStory*> LogTally::box_rows() const {
  std::vector<const BoxStory*> rows;
  rows.reserve(boxes_.size());
  each_box([&rows](const BoxStory* box) { rows.push_back(box); });
  std::sort(rows.begin(), rows.end(), [](const BoxStory* a, const BoxStory* b) {
    return std::tuple(a->address, kind_rank(a->option_number), a->hardware, a->asked, a->name) <
           std::tuple(b->address, kind_rank(b->option_number), b->hardware, b->asked, b->name);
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
    sum.stalled += key.stats.stalled;
  }
  return sum;
}

bool LogTally::is_shared(const BoxStory& box) const {
  const KeyState* key = key_of_box(box);
  return key != nullptr && key->stats.shared;
}

bool LogTally::is_merged(const BoxStory& box) const {
  // Boxes without a name of their own behind a shared address are one row for several boxes.
  if (box.name.empty() && is_shared(box)) return true;
  return box.uncertain && state_of(box) != BoxState::upgraded;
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

bool read_log(std::FILE* file, LogTally& tally, uint16_t server) {
  // Lines are parsed a batch at a time and then counted together, so that the batch's look-ups
  // overlap (see add_lines) while the parsed lines stay in this core's cache.
  constexpr std::size_t kLinesPerBatch = 4096;
  std::vector<char> buffer(1 << 20);
  std::vector<LogLine> batch;
  batch.reserve(kLinesPerBatch);
  LineSplitter splitter;
  OpenPrefix& open = tally.open_prefix(server);
  const auto add = [&](std::string_view line) {
    LogLine& parsed = batch.emplace_back();
    parse_log_line_into(line, open, parsed);
    parsed.server = server;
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

namespace velmorin::tools {
namespace {

struct StemParts {
  std::string directory;  // with its last separator; empty for a bare name
  std::string stem;
  std::optional<uint64_t> rotation;  // the number rotation appended; none for the live log
};

StemParts stem_parts(std::string_view path) {
  const std::size_t separator = path.find_last_of("/\\");
  const std::size_t name_at = separator == std::string_view::npos ? 0 : separator + 1;
  StemParts parts{std::string(path.substr(0, name_at)), "", std::nullopt};
  std::string_view name = path.substr(name_at);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < name.size() && dot > 0 &&
      name.find_first_not_of("0123456789", dot + 1) == std::string_view::npos) {
    if (const auto number = parse_unsigned(name.substr(dot + 1), UINT32_MAX)) {
      parts.rotation = *number;
      name = name.substr(0, dot);
    }
  }
  if (name.size() > 4 && name.ends_with(".log")) name.remove_suffix(4);
  parts.stem = std::string(name);
  return parts;
}

}  // namespace

std::string log_stem(std::string_view path) { return stem_parts(path).stem; }

std::vector<ServerLogs> group_logs_by_server(const std::vector<std::string>& paths) {
  struct Group {
    std::string directory;
    std::string stem;
    std::vector<std::pair<std::optional<uint64_t>, std::string>> pieces;
  };
  std::vector<Group> groups;
  for (const std::string& path : paths) {
    StemParts parts = stem_parts(path);
    auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
      return g.directory == parts.directory && g.stem == parts.stem;
    });
    if (group == groups.end()) {
      groups.push_back(Group{parts.directory, parts.stem, {}});
      group = groups.end() - 1;
    }
    group->pieces.emplace_back(parts.rotation, path);
  }
  std::vector<ServerLogs> servers;
  for (Group& group : groups) {
    // Oldest first: the highest rotation number, and the live log last.
    std::stable_sort(group.pieces.begin(), group.pieces.end(), [](const auto& a, const auto& b) {
      const auto age = [](const std::optional<uint64_t>& rotation) {
        return rotation ? static_cast<int64_t>(*rotation) : int64_t{-1};
      };
      return age(a.first) > age(b.first);
    });
    const bool stem_twice = std::count_if(groups.begin(), groups.end(),
                                          [&](const Group& g) { return g.stem == group.stem; }) > 1;
    ServerLogs server{stem_twice ? group.directory + group.stem : group.stem, {}};
    for (auto& piece : group.pieces) server.paths.push_back(std::move(piece.second));
    servers.push_back(std::move(server));
  }
  return servers;
}

namespace {

// One server's log as a stream of parsed lines, its pieces one after another.
class ServerStream {
 public:
  ServerStream(const std::vector<LogPiece>& pieces, uint16_t server, OpenPrefix& open)
      : pieces_(pieces), server_(server), open_(open) {}

  // The next line, read when needed; nothing at the end or when reading fails (then `failed`
  // names the piece).
  const LogLine* peek(std::string& failed) {
    while (next_ == lines_.size()) {
      if (!read_more(failed)) return nullptr;
    }
    return &lines_[next_];
  }
  void pop() {
    if (lines_[next_].time) last_time_ = lines_[next_].time;
    ++next_;
  }
  // When the next line happened: its own time, or for a line without one the time of the line
  // before it.
  std::optional<int64_t> next_time() const {
    return lines_[next_].time ? lines_[next_].time : last_time_;
  }

 private:
  bool read_more(std::string& failed) {
    lines_.clear();
    next_ = 0;
    const auto add = [this](std::string_view text) {
      LogLine& line = lines_.emplace_back();
      parse_log_line_into(text, open_, line);
      line.server = server_;
    };
    while (lines_.empty()) {
      if (piece_ == pieces_.size()) return false;
      std::FILE* file = pieces_[piece_].file;
      const std::size_t got = std::fread(buffer_.data(), 1, buffer_.size(), file);
      if (got > 0) {
        splitter_.feed(std::string_view(buffer_.data(), got), add);
        continue;
      }
      if (std::ferror(file)) {
        failed = pieces_[piece_].path;
        return false;
      }
      // A piece ends its last line.
      splitter_.end(add);
      ++piece_;
    }
    return true;
  }

  const std::vector<LogPiece>& pieces_;
  uint16_t server_;
  OpenPrefix& open_;
  std::size_t piece_ = 0;
  std::vector<char> buffer_ = std::vector<char>(1 << 16);
  LineSplitter splitter_;
  std::vector<LogLine> lines_;
  std::size_t next_ = 0;
  std::optional<int64_t> last_time_;
};

}  // namespace

bool read_logs(const std::vector<std::vector<LogPiece>>& pieces, LogTally& tally,
               std::string& failed) {
  if (pieces.size() == 1) {
    for (const LogPiece& piece : pieces.front()) {
      if (!read_log(piece.file, tally, 0)) {
        failed = piece.path;
        return false;
      }
    }
    return true;
  }
  std::vector<ServerStream> streams;
  streams.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    streams.emplace_back(pieces[i], static_cast<uint16_t>(i),
                         tally.open_prefix(static_cast<uint16_t>(i)));
  }
  constexpr std::size_t kLinesPerBatch = 4096;
  std::vector<LogLine> batch;
  batch.reserve(kLinesPerBatch);
  std::size_t current = 0;
  for (;;) {
    // The stream whose next line is earliest; on a tie the one read last, so that a request and
    // its answer stay together.
    std::optional<std::size_t> earliest;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (streams[i].peek(failed) == nullptr) {
        if (!failed.empty()) return false;
        continue;
      }
      if (!earliest) {
        earliest = i;
        continue;
      }
      const auto time = streams[i].next_time().value_or(INT64_MIN);
      const auto best = streams[*earliest].next_time().value_or(INT64_MIN);
      if (time < best || (time == best && i == current)) earliest = i;
    }
    if (!earliest) break;
    current = *earliest;
    batch.push_back(*streams[current].peek(failed));
    streams[current].pop();
    if (batch.size() == kLinesPerBatch) {
      tally.add_lines(batch);
      batch.clear();
    }
  }
  tally.add_lines(batch);
  return true;
}

}  // namespace velmorin::tools
