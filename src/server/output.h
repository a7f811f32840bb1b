// The two output routes, console and log, and the time stamp of request and transfer lines.
//
// console: standard output, or the log file when quiet mode is on and the log is open.
// log:     the log file whenever it is open, else standard output.
//
// Standard output and the log file are two streams. Until the writers start (start-up), every
// call writes its message at once on the calling thread. Once they run, each stream has its own
// bounded queue and its own writer thread, so a slow or stuck stream never holds up the thread
// that serves a box, nor the other stream: a console nobody reads costs the log nothing. When
// both routes lead to one stream (quiet mode, or no log) there is one queue and one writer.
//
// The messages of one call stay together and in order on each stream. When a stream's queue is
// full, the call's messages for that stream are dropped together and their lines counted, and
// "output blocked: %d lines dropped" is printed on that stream once it moves again. Lines whose
// write failed (a closed pipe, a full disk) are counted the same way. The log also records the
// lines the console lost: the console's notices are repeated there, and what the console still
// owes when the writers stop is noted there then.
//
// A write that fails part-way (a disk that fills in the middle of a line) leaves the rest of its
// text waiting: it is written first when the stream takes text again, so the line it cut is
// finished and nothing, a notice least of all, lands inside it. Its lines count as lost only if
// it is never finished.
//
// Both streams are written with one system call per message, past the standard library's
// buffers, so that nothing printed is lost when the server is interrupted while its output goes
// to a file or a pipe.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/calendar.h"
#include "common/text.h"
#include "platform/platform.h"
#include "protocol/protocol.h"

namespace velmorin {

class OutputRoutes final : public MessageSink {
 public:
  // Enough for a burst of lines on each stream, so that a reader that keeps up never loses one.
  static constexpr std::size_t kQueuedMessagesLimit = 4096;

  // The writers' life, one state for both streams:
  //   not_started  every call writes at once on the calling thread (start-up);
  //   running      calls queue their messages; each stream's writer writes its own queue;
  //   stopping     the writers write what is queued, each within its limit (stop_writer);
  //                messages sent meanwhile are dropped, and their lines counted as lost;
  //   stopped      calls write at once again, waiting for a stream a stuck writer still holds.
  // The writers start once: a second start_writer is refused.
  enum class WriterState { not_started, running, stopping, stopped };

  // `standard_output` is where console text goes when it does not go to the log.
  explicit OutputRoutes(std::FILE* standard_output = stdout, std::FILE* standard_error = stderr,
                        std::size_t queued_messages_limit = kQueuedMessagesLimit)
      : standard_output_(standard_output),
        standard_error_(standard_error),
        queued_messages_limit_(queued_messages_limit) {}
  OutputRoutes(const OutputRoutes&) = delete;
  OutputRoutes& operator=(const OutputRoutes&) = delete;
  // Waits, without a limit, for running writers to write what is queued.
  ~OutputRoutes();

  // Opens "<server_port>.log" in the working directory for appending. On failure prints
  // "can't open %s for writing" straight to standard output and leaves the log absent.
  void open_log(int server_port);
  // Uses an already open stream as the log (tests).
  void use_log(std::FILE* log) {
    log_.file = log;
    log_open_ = log != nullptr;
  }
  // Closes the log and opens it again by its name for appending, so that a log moved aside goes
  // on in a new file; writes nothing on either stream for it. When the log cannot be opened
  // again, the file already open stays the log, and standard error says so. Does nothing
  // without a log opened by open_log. Safe beside every other call.
  void reopen_log();
  void set_quiet(bool quiet_mode) { quiet_mode_ = quiet_mode; }

  // Starts one writer thread per stream in use; from then on the routed calls queue their
  // messages. Call once, after the routes are set up. False, with the calls still writing at
  // once, when a thread could not start or the writers were started before.
  bool start_writer(const platform::ThreadStarter& start_thread);
  // Lets the writers write what is queued, then has later calls write at once. Each stream's
  // writer gets `limit`: the console's counted from now, the log's from when the console's is
  // over, so that the log can record what the console lost. A writer still busy after its limit
  // is given up: its queued lines, and those of the message it is stuck on, count as lost.
  // Calls made while the writers stop are not written: their lines count as lost too. Does
  // nothing unless the writers run.
  void stop_writer(std::chrono::milliseconds limit);
  WriterState writer_state() const;

  void console(std::string_view text);
  void log(std::string_view text);
  void send(const Message& message);
  // The messages of one request, kept together.
  void send(std::span<const Message> messages) override;
  // Straight to standard output, or standard error, whatever the routes say. For start-up
  // messages, always written at once.
  void direct(std::string_view text);
  // Whether the console and the log are two streams (the log open, quiet mode off).
  bool streams_are_separate() const { return log_open_ && !quiet_mode_; }
  void direct_error(std::string_view text);

 private:
  // What one call sent to one stream.
  struct Queued {
    std::string text;
    std::size_t messages = 0;
    int lines = 0;
    int dropped_before = 0;  // lines lost before this text, noticed ahead of it
  };

  struct Stream {
    explicit Stream(std::FILE* stream = nullptr) : file(stream) {}

    // Guarded by write_lock, held while the stream is written:
    std::mutex write_lock;
    std::FILE* file;
    std::string unwritten;  // the rest of a text a failed write cut, to be written first
    // Guarded by queue_lock_:
    std::condition_variable changed;  // something to write, or the state changed
    std::deque<Queued> queue;
    std::size_t queued_messages = 0;
    // Lines lost and not yet noticed on this stream: dropped as they came, so after every
    // queued message, or failed to write, so before them.
    int lost = 0;
    int failed = 0;
    int in_hand = 0;  // lines of the message the writer is writing, with its notice
    bool has_writer = false;
    bool writer_finished = true;
    bool given_up = false;  // stop_writer stopped waiting for this writer and counted its lines
  };

  Stream& stream_of(Route route);

  // The streams a writer serves, console first.
  std::vector<Stream*> streams_in_use();
  // What one write_with_notice did.
  struct WriteOutcome {
    int lost = 0;          // lines neither written nor left waiting
    int told = 0;          // lost lines a notice written now told of
    bool waiting = false;  // a cut text is still waiting to be finished
  };
  // Writes `text` on `stream` after a notice of `notice` lost lines, if any. A cut text left
  // waiting is written first; while it waits, nothing else is.
  WriteOutcome write_with_notice(Stream& stream, int notice, std::string_view text, int lines);
  // Counts what a write lost on `stream`, and has the log tell what the console told.
  void account(Stream& stream, const WriteOutcome& outcome);
  void run_writer(Stream& stream);
  void stop(std::optional<std::chrono::milliseconds> limit);
  bool wait_until_finished(std::unique_lock<std::mutex>& hold, Stream& stream,
                           std::optional<std::chrono::steady_clock::time_point> deadline);

  Stream standard_output_;
  std::mutex error_lock_;  // held while standard error is written
  std::FILE* standard_error_;
  Stream log_;
  std::string log_name_;  // empty unless open_log opened the log
  bool log_open_ = false;
  bool quiet_mode_ = false;

  mutable std::mutex queue_lock_;  // guards the state, and each stream's queue and counters
  std::condition_variable writer_finished_;
  const std::size_t queued_messages_limit_;
  WriterState state_ = WriterState::not_started;
  bool console_settled_ = false;  // the console's losses are handed to the log; the log may end
};

// What standard error says when the log cannot be opened again by its name `log_name`.
std::string log_reopen_failure(const std::string& log_name);

// The process-wide routes used by the server. Never destroyed, as the writer may outlive main.
OutputRoutes& output();

// The current local time as "Wed Dec 16 14:28:25 2026", or "<time unknown>" (common/calendar.h
// writes and reads the form).
std::string time_stamp();

}  // namespace velmorin
