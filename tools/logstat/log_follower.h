// Reads a log as it grows, as `tail -F` does: from where it is told to start, and on across a
// rotation. A log emptied in place (copied and truncated) is read again from its start; a log
// moved away and replaced by a new file is read to its end while it still grows (the server
// keeps writing to the file it opened) and the new file from its start.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/logstat/logstat.h"

namespace velmorin::tools {

class LogFollower {
 public:
  using LineSink = std::function<void(std::string_view)>;

  // `from_start`: read what the file holds already; otherwise only what is added from now on.
  LogFollower(std::string path, bool from_start);

  // Reads what has been added since the last call and gives its whole lines to `sink`. Nothing
  // when the log cannot be read at all, with the reason in `error`; a log that is missing for a
  // while (between a move and the new file) is no error.
  bool poll(const LineSink& sink, std::string& error);

 private:
  struct Source {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, std::fclose};
    int64_t position = 0;
    LineSplitter lines;
  };

  bool open_current(bool at_end, std::string& error);
  void drain(Source& source, const LineSink& sink);

  std::string path_;
  Source current_;
  std::optional<Source> moved_;  // the log before it was moved away, while it may still grow
};

}  // namespace velmorin::tools
