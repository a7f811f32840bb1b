#include "server/output.h"

#include <cstdarg>
#include <ctime>

#include "platform/platform.h"

namespace velmorin {

OutputRoutes::~OutputRoutes() {
  if (log_ != nullptr) std::fclose(log_);
}

void OutputRoutes::open_log(int server_port) {
  const std::string name = format_text("%d.log", server_port);
  log_ = std::fopen(name.c_str(), "a");
  if (log_ == nullptr) direct(format_text("can't open %s for writing\n", name.c_str()));
}

void OutputRoutes::write(std::FILE* stream, std::string_view text) {
  std::lock_guard<std::mutex> hold(lock_);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void OutputRoutes::console(std::string_view text) {
  write(quiet_mode_ && log_ != nullptr ? log_ : standard_output_, text);
}

void OutputRoutes::log(std::string_view text) {
  write(log_ != nullptr ? log_ : standard_output_, text);
}

void OutputRoutes::send(const Message& message) {
  if (message.route == Route::console) {
    console(message.text);
  } else {
    log(message.text);
  }
}

void OutputRoutes::send(std::span<const Message> messages) {
  for (const Message& message : messages) send(message);
}

void OutputRoutes::direct(std::string_view text) { write(standard_output_, text); }

void OutputRoutes::direct_error(std::string_view text) { write(standard_error_, text); }

OutputRoutes& output() {
  static OutputRoutes routes;
  return routes;
}

void console_print(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  output().console(format_text_v(format, arguments));
  va_end(arguments);
}

void log_print(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  output().log(format_text_v(format, arguments));
  va_end(arguments);
}

std::string format_time_stamp(const std::tm& time) {
  static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (time.tm_wday < 0 || time.tm_wday > 6 || time.tm_mon < 0 || time.tm_mon > 11 ||
      time.tm_year + 1900 < 0 || time.tm_year + 1900 > 9999) {
    return "<time unknown>";
  }
  return format_text("%s %s %02d %02d:%02d:%02d %04d", kWeekdays[time.tm_wday],
                     kMonths[time.tm_mon], time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec,
                     time.tm_year + 1900);
}

std::string time_stamp() {
  std::tm now{};
  if (!platform::local_time(now)) return "<time unknown>";
  return format_time_stamp(now);
}

}  // namespace velmorin
