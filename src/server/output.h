// The two output routes, console and log, and the time stamp of request and transfer lines.
//
// console: standard output, or the log file when quiet mode is on and the log is open.
// log:     the log file whenever it is open, else standard output.
//
// Until the writer starts (start-up), every call writes its message at once on the calling
// thread. Once it runs, the routed calls only queue their messages for the writer thread, which
// owns the streams, so a slow or stuck output never holds up the thread that serves a box: the
// messages of one call stay together and in order, and when the queue is full they are dropped
// together and counted, and "output blocked: %d lines dropped" is printed on their route once the
// output moves again. Either way the messages of different calls never mix.
//
// A failed write is dropped and the stream tried afresh with the next message. The log file is
// flushed after every message; standard output is flushed too, so that nothing printed is lost
// when the server is interrupted while its output goes to a file or a pipe.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "platform/platform.h"
#include "protocol/protocol.h"

namespace velmorin {

class OutputRoutes final : public MessageSink {
 public:
  // Enough for a burst of lines, so that a reader that keeps up never loses one.
  static constexpr std::size_t kQueuedMessagesLimit = 4096;

  // `standard_output` is where console text goes when it does not go to the log.
  explicit OutputRoutes(std::FILE* standard_output = stdout, std::FILE* standard_error = stderr,
                        std::size_t queued_messages_limit = kQueuedMessagesLimit)
      : standard_output_(standard_output),
        standard_error_(standard_error),
        queued_messages_limit_(queued_messages_limit) {}
  OutputRoutes(const OutputRoutes&) = delete;
  OutputRoutes& operator=(const OutputRoutes&) = delete;
  // Waits for a running writer to write what is queued.
  ~OutputRoutes();

  // Opens "<server_port>.log" in the working directory for appending. On failure prints
  // "can't open %s for writing" straight to standard output and leaves the log absent.
  void open_log(int server_port);
  // Uses an already open stream as the log (tests).
  void use_log(std::FILE* log) { log_ = log; }
  void set_quiet(bool quiet_mode) { quiet_mode_ = quiet_mode; }

  // Starts the writer thread; from then on the routed calls queue their messages. False when
  // the thread could not start: the calls then go on writing at once. Call once, after the
  // routes are set up.
  bool start_writer(const platform::ThreadStarter& start_thread);
  // Lets the writer write what is queued, waiting at most `limit`; later calls write at once
  // again (and wait for the stream a stuck writer still holds). Messages sent meanwhile by
  // other threads are dropped.
  void stop_writer(std::chrono::milliseconds limit);

  void console(std::string_view text);
  void log(std::string_view text);
  void send(const Message& message);
  // The messages of one request, kept together.
  void send(std::span<const Message> messages) override;
  // Straight to standard output, or standard error, whatever the routes say. For start-up
  // messages, always written at once.
  void direct(std::string_view text);
  void direct_error(std::string_view text);

 private:
  // Lines dropped from each route since the last notice.
  using DroppedLines = std::array<int, 2>;

  struct QueuedMessages {
    std::vector<Message> messages;
    DroppedLines dropped_before{};  // noticed before these messages are written
  };

  std::FILE* stream_of(Route route) const;
  void write(std::FILE* stream, std::string_view text);
  void write_messages(std::span<const Message> messages);
  void write_dropped_notices(const DroppedLines& dropped);
  void run_writer();

  std::mutex write_lock_;  // held while a stream is written
  std::FILE* standard_output_;
  std::FILE* standard_error_;
  std::FILE* log_ = nullptr;
  bool quiet_mode_ = false;

  std::mutex queue_lock_;  // guards everything below
  std::condition_variable queue_changed_;
  std::deque<QueuedMessages> queue_;
  std::size_t queued_messages_ = 0;
  const std::size_t queued_messages_limit_;
  DroppedLines dropped_{};
  bool writer_running_ = false;  // the routed calls queue
  bool writer_stopping_ = false;
  bool writer_finished_ = true;
};

// The process-wide routes used by the server. Never destroyed, as the writer may outlive main.
OutputRoutes& output();

// The current local time as "Wed Dec 16 14:28:25 2026", or "<time unknown>".
std::string time_stamp();
// The same form for a given calendar time, with English names whatever the locale.
std::string format_time_stamp(const std::tm& time);

}  // namespace velmorin
