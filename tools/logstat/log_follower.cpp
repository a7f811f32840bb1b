#include "tools/logstat/log_follower.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/tool_platform.h"

namespace velmorin::tools {

LogFollower::Source::Source() = default;

namespace {

constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();

// `count` bytes of `file` from `offset`; nothing when it holds fewer or cannot be read.
std::optional<std::string> bytes_at(std::FILE* file, int64_t offset, std::size_t count) {
  std::string bytes(count, '\0');
  std::clearerr(file);
  if (!platform::seek_file(file, offset)) return std::nullopt;
  if (std::fread(bytes.data(), 1, count, file) != count) return std::nullopt;
  return bytes;
}

// Whether `file` starts with `head`, or with as much of it as it holds (a copy made before the
// file grew to the length of the head): a file is no copy of nothing, so an empty file is not.
bool starts_with(std::FILE* file, const std::string& head) {
  const auto size = platform::open_file_size(file);
  if (!size || *size == 0 || head.empty()) return false;
  const std::size_t compared = std::min(head.size(), static_cast<std::size_t>(*size));
  const auto bytes = bytes_at(file, 0, compared);
  return bytes && head.compare(0, compared, *bytes) == 0;
}

// Whether `file` holds what was read of a file: at least `position` bytes, starting with `head`
// and with `tail` just before `position`.
bool holds_what_was_read(std::FILE* file, const std::string& head, const std::string& tail,
                         int64_t position) {
  const auto size = platform::open_file_size(file);
  if (!size || *size < position) return false;
  const auto first = bytes_at(file, 0, head.size());
  if (!first || *first != head) return false;
  const auto last = bytes_at(file, position - static_cast<int64_t>(tail.size()), tail.size());
  return last && *last == tail;
}

// Opens a file to follow. Unbuffered: a stream's buffer may keep bytes of a file that has been
// rewritten since, and a seek within the buffer would read them again instead of the file.
std::FILE* open_followed(const std::string& path, bool& not_regular) {
  std::FILE* file = platform::open_regular_for_reading(path, not_regular);
  if (file != nullptr) std::setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

}  // namespace

LogFollower::LogFollower(std::string path, NoticeSink notice)
    : path_(std::move(path)), notice_(std::move(notice)) {
  // The history starts in the file the log was last rotated into. Both are opened now, so that
  // a rotation after the start is followed from them; the log first, and both again when the
  // log was moved into the rotated file's place between the two opens.
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool not_regular = false;
    File log(open_followed(path_, not_regular), std::fclose);
    File rotated = rotated_file(1);
    if (log && rotated &&
        platform::file_identity(log.get()) == platform::file_identity(rotated.get())) {
      continue;
    }
    if (rotated) {
      older_.emplace_back();
      older_.back().file = std::move(rotated);
    }
    if (log) {
      current_.emplace();
      current_->file = std::move(log);
    }
    return;
  }
}

LogFollower::File LogFollower::rotated_file(int index) const {
  bool not_regular = false;
  return File(open_followed(path_ + "." + std::to_string(index), not_regular), std::fclose);
}

void LogFollower::say(NameState state, const std::string& notice) {
  if (name_state_ != state) notice_(notice);
  name_state_ = state;
}

bool LogFollower::look_at_name(std::string& error) {
  bool not_regular = false;
  File named(open_followed(path_, not_regular), std::fclose);
  const int reason = errno;
  if (!named) {
    if (not_regular) {
      say(NameState::not_regular, "'" + path_ +
                                      "' is not a regular file: only a regular file is followed, "
                                      "and it is waited for");
      return true;
    }
    if (reason == ENOENT) {
      // Between a move and the new file the name is missing; only a log never seen is told.
      if (!current_)
        say(NameState::missing, "'" + path_ + "' does not exist yet: it is waited for");
      return true;
    }
    error = "cannot read '" + path_ + "': " + std::strerror(reason);
    return false;
  }
  name_state_ = NameState::following;
  if (!current_) {
    current_.emplace();
    current_->file = std::move(named);
    return true;
  }
  const auto named_identity = platform::file_identity(named.get());
  const auto held_identity = platform::file_identity(current_->file.get());
  if (named_identity && held_identity && *named_identity != *held_identity) {
    replaced_by(std::move(named));
  } else if (!holds_what_was_read(current_->file.get(), current_->head, current_->tail,
                                  current_->position)) {
    emptied_in_place();
  } else if (current_->position == 0) {
    // Nothing read tells an emptying apart from a log still empty; the rotated files do.
    copied_before_read();
  }
  return true;
}

void LogFollower::copied_before_read() {
  // The newest rotated files that are neither held nor begun on are copies of the log made
  // since it was opened, newest first: what was written to it before it was emptied.
  std::vector<File> copies;
  for (int index = 1; index <= kRotatedFilesSearched; ++index) {
    File rotated = rotated_file(index);
    if (!rotated || platform::open_file_size(rotated.get()).value_or(0) == 0 ||
        is_held(rotated.get()) || was_read_before(rotated.get())) {
      break;
    }
    copies.push_back(std::move(rotated));
  }
  for (auto copy = copies.rbegin(); copy != copies.rend(); ++copy) {
    older_.emplace_back();
    older_.back().file = std::move(*copy);
  }
}

bool LogFollower::is_held(std::FILE* file) const {
  const auto identity = platform::file_identity(file);
  if (!identity) return false;
  if (current_ && platform::file_identity(current_->file.get()) == identity) return true;
  return std::any_of(older_.begin(), older_.end(), [&](const Source& source) {
    return platform::file_identity(source.file.get()) == identity;
  });
}

void LogFollower::replaced_by(File named) {
  Source& held = *current_;
  if (held.position > 0 && holds_what_was_read(named.get(), held.head, held.tail, held.position)) {
    // The same bytes in another file (a copy put in the log's place): read on from here in it.
    held.file = std::move(named);
    return;
  }
  // Moved away. Where the rotations took it tells which rotated files came after it.
  const auto held_identity = platform::file_identity(held.file.get());
  int moved_to = 0;
  for (int index = 1; index <= kRotatedFilesSearched && moved_to == 0; ++index) {
    File rotated = rotated_file(index);
    if (!rotated) break;
    if (held_identity && platform::file_identity(rotated.get()) == held_identity) moved_to = index;
  }
  older_.push_back(std::move(held));
  current_.emplace();
  current_->file = std::move(named);
  if (moved_to > 0) queue_rotated_after(moved_to);
}

void LogFollower::emptied_in_place() {
  Source& held = *current_;
  // The copy the rotation made holds what was read and what was written after it until the
  // emptying: the rest of it comes before the log's new lines.
  for (int index = 1; index <= kRotatedFilesSearched && held.position > 0; ++index) {
    File rotated = rotated_file(index);
    if (!rotated) break;
    if (!holds_what_was_read(rotated.get(), held.head, held.tail, held.position)) continue;
    Source rest;
    rest.file = std::move(rotated);
    rest.position = held.position;
    rest.lines = std::move(held.lines);
    rest.head = held.head;
    rest.tail = held.tail;
    older_.push_back(std::move(rest));
    queue_rotated_after(index);
    break;
  }
  remember_head(held);
  held.position = 0;
  held.lines = LineSplitter{};
  held.head.clear();
  held.tail.clear();
}

void LogFollower::queue_rotated_after(int index) {
  std::vector<File> newer;
  for (int newer_index = index - 1; newer_index >= 1; --newer_index) {
    File rotated = rotated_file(newer_index);
    if (rotated && !was_read_before(rotated.get())) newer.push_back(std::move(rotated));
  }
  for (File& file : newer) {
    older_.emplace_back();
    older_.back().file = std::move(file);
  }
}

bool LogFollower::was_read_before(std::FILE* file) const {
  const auto same_start = [file](const std::string& head) { return starts_with(file, head); };
  if (std::any_of(heads_read_.begin(), heads_read_.end(), same_start)) return true;
  if (current_ && same_start(current_->head)) return true;
  return std::any_of(older_.begin(), older_.end(),
                     [&](const Source& source) { return same_start(source.head); });
}

void LogFollower::remember_head(const Source& source) {
  if (source.head.empty()) return;
  heads_read_.push_back(source.head);
  if (heads_read_.size() > kHeadsRemembered) heads_read_.pop_front();
}

bool LogFollower::drain(Source& source, const LineSink& sink, std::size_t& budget, int64_t limit) {
  std::array<char, 1 << 16> buffer;
  std::clearerr(source.file.get());
  if (!platform::seek_file(source.file.get(), source.position)) return true;
  while (source.position < limit) {
    if (budget == 0) return false;
    const std::size_t wanted = static_cast<std::size_t>(
        std::min<int64_t>({static_cast<int64_t>(buffer.size()), static_cast<int64_t>(budget),
                           limit - source.position}));
    const std::size_t got = std::fread(buffer.data(), 1, wanted, source.file.get());
    if (got == 0) break;
    const std::string_view chunk(buffer.data(), got);
    if (source.head.size() < kPrintBytes) {
      source.head.append(chunk.substr(0, kPrintBytes - source.head.size()));
    }
    if (chunk.size() >= kPrintBytes) {
      source.tail.assign(chunk.substr(chunk.size() - kPrintBytes));
    } else {
      source.tail.append(chunk);
      if (source.tail.size() > kPrintBytes) source.tail.erase(0, source.tail.size() - kPrintBytes);
    }
    source.position += static_cast<int64_t>(got);
    budget -= got;
    source.lines.feed(chunk, sink);
  }
  return true;
}

LogFollower::Progress LogFollower::poll(const LineSink& sink, std::string& error) {
  if (!look_at_name(error)) return Progress::failed;
  std::size_t budget = kBytesPerPoll;
  // The server writes to one file at a time and to a new one only once it has left the old:
  // once a newer file holds anything, the older ones are complete. Their sizes are taken before
  // the older files are read, so that nothing of a newer file is read before the last lines of
  // an older one.
  std::vector<int64_t> sizes;
  for (const Source& source : older_) {
    sizes.push_back(platform::open_file_size(source.file.get()).value_or(0));
  }
  const int64_t current_size =
      current_ ? platform::open_file_size(current_->file.get()).value_or(0) : 0;
  sizes.push_back(current_size);
  std::size_t index = 0;
  while (!older_.empty()) {
    if (!drain(older_.front(), sink, budget, kNoLimit)) return Progress::more_to_read;
    const bool newer_written = std::any_of(sizes.begin() + static_cast<std::ptrdiff_t>(index) + 1,
                                           sizes.end(), [](int64_t size) { return size > 0; });
    if (!newer_written) return Progress::caught_up;
    remember_head(older_.front());
    older_.pop_front();
    ++index;
  }
  if (current_ && !drain(*current_, sink, budget, current_size)) return Progress::more_to_read;
  return Progress::caught_up;
}

}  // namespace velmorin::tools
