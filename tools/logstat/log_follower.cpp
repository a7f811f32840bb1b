#include "tools/logstat/log_follower.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/tool_platform.h"

namespace velmorin::tools {

LogFollower::LogFollower(std::string path, bool from_start) : path_(std::move(path)) {
  std::string ignored;
  open_current(!from_start, ignored);
}

bool LogFollower::open_current(bool at_end, std::string& error) {
  // Opened so that the log's rotation is never blocked by this reader holding it.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
      platform::open_shared_for_reading(path_), std::fclose);
  if (!file) {
    error = "cannot read '" + path_ + "': " + std::strerror(errno);
    return false;
  }
  int64_t position = 0;
  if (at_end) {
    const auto size = platform::open_file_size(file.get());
    if (!size) {
      error = "cannot read '" + path_ + "': its size cannot be told";
      return false;
    }
    position = *size;
  }
  current_.file = std::move(file);
  current_.position = position;
  current_.lines = LineSplitter{};
  return true;
}

void LogFollower::drain(Source& source, const LineSink& sink) {
  std::array<char, 1 << 16> buffer;
  std::clearerr(source.file.get());
  if (!platform::seek_file(source.file.get(), source.position)) return;
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), source.file.get())) > 0) {
    source.position += static_cast<int64_t>(got);
    source.lines.feed(std::string_view(buffer.data(), got), sink);
  }
}

bool LogFollower::poll(const LineSink& sink, std::string& error) {
  if (moved_) drain(*moved_, sink);
  if (!current_.file) {
    std::error_code missing;
    if (!std::filesystem::exists(path_, missing)) return true;
    if (!open_current(false, error)) return false;
  }
  drain(current_, sink);
  // Emptied in place: the lines written since are at its start.
  const auto own_size = platform::open_file_size(current_.file.get());
  if (own_size && *own_size < current_.position) {
    current_.position = 0;
    current_.lines = LineSplitter{};
    drain(current_, sink);
    return true;
  }
  // Moved away: the name leads to another file now (or to none, until the new one is made).
  const auto named = platform::file_identity(path_);
  const auto open = platform::file_identity(current_.file.get());
  if (named && open && *named != *open) {
    moved_ = std::move(current_);
    current_ = Source{};
    if (!open_current(false, error)) return false;
    drain(current_, sink);
  }
  return true;
}

}  // namespace velmorin::tools
