// The two output routes, console and log, and the time stamp of request and transfer lines.
//
// console: standard output, or the log file when quiet mode is on and the log is open.
// log:     the log file whenever it is open, else standard output.
// Every call writes its whole message as one unit under one lock, so messages of different
// threads never mix within a call. The log file is flushed after every message; standard output
// is flushed too, so that nothing printed is lost when the server is interrupted while its
// output goes to a file or a pipe.
#pragma once

#include <cstdio>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "common/text.h"
#include "protocol/protocol.h"

namespace velmorin {

class OutputRoutes final : public MessageSink {
 public:
  // `standard_output` is where console text goes when it does not go to the log.
  explicit OutputRoutes(std::FILE* standard_output = stdout, std::FILE* standard_error = stderr)
      : standard_output_(standard_output), standard_error_(standard_error) {}
  OutputRoutes(const OutputRoutes&) = delete;
  OutputRoutes& operator=(const OutputRoutes&) = delete;
  ~OutputRoutes();

  // Opens "<server_port>.log" in the working directory for appending. On failure prints
  // "can't open %s for writing" straight to standard output and leaves the log absent.
  void open_log(int server_port);
  // Uses an already open stream as the log (tests).
  void use_log(std::FILE* log) { log_ = log; }
  void set_quiet(bool quiet_mode) { quiet_mode_ = quiet_mode; }
  bool log_is_open() const { return log_ != nullptr; }

  void console(std::string_view text);
  void log(std::string_view text);
  void send(const Message& message);
  void send(std::span<const Message> messages) override;
  // Straight to standard output, or standard error, whatever the routes say.
  void direct(std::string_view text);
  void direct_error(std::string_view text);

 private:
  void write(std::FILE* stream, std::string_view text);

  std::mutex lock_;
  std::FILE* standard_output_;
  std::FILE* standard_error_;
  std::FILE* log_ = nullptr;
  bool quiet_mode_ = false;
};

// The process-wide routes used by the server.
OutputRoutes& output();

void console_print(const char* format, ...) VELMORIN_PRINTF(1, 2);
void log_print(const char* format, ...) VELMORIN_PRINTF(1, 2);

// The current local time as "Wed Dec 16 14:28:25 2026", or "<time unknown>".
std::string time_stamp();
// The same form for a given calendar time, with English names whatever the locale.
std::string format_time_stamp(const std::tm& time);

}  // namespace velmorin
