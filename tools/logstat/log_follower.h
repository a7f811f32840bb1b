// Reads a log from its start and on as it grows, across its rotations: the file it was last
// rotated into (`<log>.1`) first when present, then the log, then whatever is added.
//
// A rotation is told by what was read, not only by which file the name leads to and its size:
// the follower keeps the first bytes it read of the file it follows and the last bytes before
// its position, and on each poll compares them with what the file (or a file in its place)
// holds there now.
// - The name leads to another file that holds the same bytes up to the position: the log was
//   replaced by a copy of itself, and is read on from the same place, nothing twice.
// - The name leads to another file: the log was moved away (renamed) and a new one made. The
//   moved file is read to its end (the server writes to it until it reopens its log), then the
//   files it was rotated through meanwhile (`<log>.1` and on, when several rotations passed
//   between two polls), then the new file from its start.
// - The same file no longer holds what was read: it was emptied in place (copied and
//   truncated), perhaps written again already. What was written after the last read and
//   before the emptying is read from the copy that holds what was read, then the file from
//   its start.
// Only regular files are followed: a FIFO or a device in the log's place is said once and
// waited out, never opened for reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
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
  // Told once each time the log's name turns into something that cannot be followed.
  using NoticeSink = std::function<void(const std::string&)>;

  // The most bytes one poll reads, so that a caller reading a long history stays responsive.
  static constexpr std::size_t kBytesPerPoll = std::size_t{4} << 20;
  // How many rotated files (`<log>.1` to `<log>.9`) are looked through for one rotation.
  static constexpr int kRotatedFilesSearched = 9;

  LogFollower(std::string path, NoticeSink notice);

  enum class Progress {
    caught_up,     // everything written so far is read
    more_to_read,  // this poll read its most; poll again at once
    failed,        // the log cannot be read, the reason in `error`
  };
  // Reads what has been added since the last call and gives its whole lines to `sink`. A log
  // missing for a while (between a move and the new file) is no failure.
  Progress poll(const LineSink& sink, std::string& error);

 private:
  using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

  struct Source {
    // Declared here and defined apart, so that std::optional<Source> below sees a constructor
    // before this class is complete.
    Source();
    File file{nullptr, std::fclose};
    int64_t position = 0;
    LineSplitter lines;
    std::string head;  // the first bytes read, up to kPrintBytes
    std::string tail;  // the last bytes read before `position`, up to kPrintBytes
  };
  static constexpr std::size_t kPrintBytes = 1024;
  static constexpr std::size_t kHeadsRemembered = 16;

  enum class NameState { following, missing, not_regular };

  bool look_at_name(std::string& error);
  void emptied_in_place();
  // Queues the copies a copy-and-empty rotation made of a log nothing was read of yet.
  void copied_before_read();
  bool is_held(std::FILE* file) const;
  void replaced_by(File named);
  // `<log>.index` when it is a regular file.
  File rotated_file(int index) const;
  // Queues the rotated files newer than `<log>.index`, oldest first, passing over any whose
  // start was read already (a copy of a file followed before).
  void queue_rotated_after(int index);
  bool was_read_before(std::FILE* file) const;
  void remember_head(const Source& source);
  bool drain(Source& source, const LineSink& sink, std::size_t& budget, int64_t limit);
  void say(NameState state, const std::string& notice);

  std::string path_;
  NoticeSink notice_;
  std::deque<Source> older_;            // files the log was rotated into, oldest first
  std::optional<Source> current_;       // the file the name led to when last looked at
  std::deque<std::string> heads_read_;  // of files followed before
  NameState name_state_ = NameState::following;
};

}  // namespace velmorin::tools
