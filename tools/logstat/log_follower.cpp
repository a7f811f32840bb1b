#include "tools/logstat/log_follower.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/tool_platform.h"

namespace velmorin::tools {
namespace {

// The size of the open file, read through its own handle.
std::optional<int64_t> open_size(std::FILE* file) {
  const long here = std::ftell(file);
  if (here < 0 || std::fseek(file, 0, SEEK_END) != 0) return std::nullopt;
  const long size = std::ftell(file);
  std::fseek(file, here, SEEK_SET);
  if (size < 0) return std::nullopt;
  return size;
}

}  // namespace

LogFollower::LogFollower(std::string path, bool from_start) : path_(std::move(path)) {
  std::string ignored;
  open_current(!from_start, ignored);
}

bool LogFollower::open_current(bool at_end, std::string& error) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path_.c_str(), "rb"),
                                                       std::fclose);
  if (!file) {
    error = "cannot read '" + path_ + "': " + std::strerror(errno);
    return false;
  }
  int64_t position = 0;
  if (at_end) {
    std::fseek(file.get(), 0, SEEK_END);
    position = std::ftell(file.get());
  }
  current_.file = std::move(file);
  current_.position = position;
  current_.lines = LineSplitter{};
  return true;
}

void LogFollower::drain(Source& source, const LineSink& sink) {
  std::array<char, 1 << 16> buffer;
  std::clearerr(source.file.get());
  std::fseek(source.file.get(), static_cast<long>(source.position), SEEK_SET);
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
  const auto own_size = open_size(current_.file.get());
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
