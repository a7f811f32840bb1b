#include "server/output.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "common/calendar.h"
#include "platform/platform.h"

namespace velmorin {

namespace {

std::size_t index_of(Route route) { return route == Route::console ? 0 : 1; }

int line_count(std::string_view text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

OutputRoutes::~OutputRoutes() {
  {
    std::unique_lock<std::mutex> hold(queue_lock_);
    writer_stopping_ = true;
    queue_changed_.notify_all();
    queue_changed_.wait(hold, [this] { return writer_finished_; });
  }
  if (log_ != nullptr) std::fclose(log_);
}

void OutputRoutes::open_log(int server_port) {
  const std::string name = format_text("%d.log", server_port);
  log_ = std::fopen(name.c_str(), "a");
  if (log_ == nullptr) direct(format_text("can't open %s for writing\n", name.c_str()));
}

bool OutputRoutes::start_writer(const platform::ThreadStarter& start_thread) {
  {
    std::lock_guard<std::mutex> hold(queue_lock_);
    writer_running_ = true;
    writer_finished_ = false;
  }
  if (start_thread([this] { run_writer(); })) return true;
  std::lock_guard<std::mutex> hold(queue_lock_);
  writer_running_ = false;
  writer_finished_ = true;
  return false;
}

void OutputRoutes::stop_writer(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(queue_lock_);
  if (!writer_running_) return;
  writer_stopping_ = true;
  queue_changed_.notify_all();
  queue_changed_.wait_for(hold, limit, [this] { return writer_finished_; });
  writer_running_ = false;
}

void OutputRoutes::run_writer() {
  std::unique_lock<std::mutex> hold(queue_lock_);
  const auto has_dropped = [this] { return dropped_[0] != 0 || dropped_[1] != 0; };
  for (;;) {
    queue_changed_.wait(hold, [&] { return !queue_.empty() || has_dropped() || writer_stopping_; });
    if (!queue_.empty()) {
      QueuedMessages next = std::move(queue_.front());
      queue_.pop_front();
      queued_messages_ -= next.messages.size();
      hold.unlock();
      write_dropped_notices(next.dropped_before);
      write_messages(next.messages);
      hold.lock();
    } else if (has_dropped()) {
      const DroppedLines dropped = std::exchange(dropped_, {});
      hold.unlock();
      write_dropped_notices(dropped);
      hold.lock();
    } else {
      break;  // stopping, and everything is written
    }
  }
  writer_finished_ = true;
  queue_changed_.notify_all();
}

std::FILE* OutputRoutes::stream_of(Route route) const {
  if (log_ == nullptr) return standard_output_;
  return route == Route::log || quiet_mode_ ? log_ : standard_output_;
}

void OutputRoutes::write(std::FILE* stream, std::string_view text) {
  // A failed write (a closed pipe, a full disk) loses this text only: the error is cleared so
  // that the stream is tried afresh next time.
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fflush(stream) != 0) {
    std::clearerr(stream);
  }
}

void OutputRoutes::write_messages(std::span<const Message> messages) {
  std::lock_guard<std::mutex> hold(write_lock_);
  for (const Message& message : messages) write(stream_of(message.route), message.text);
}

void OutputRoutes::write_dropped_notices(const DroppedLines& dropped) {
  DroppedLines notices = dropped;
  // Both routes may lead to the same stream: one notice there.
  if (stream_of(Route::console) == stream_of(Route::log)) {
    notices = {dropped[0] + dropped[1], 0};
  }
  std::vector<Message> lines;
  for (const Route route : {Route::console, Route::log}) {
    const int count = notices[index_of(route)];
    if (count != 0)
      lines.push_back({route, format_text("output blocked: %d lines dropped\n", count)});
  }
  write_messages(lines);
}

void OutputRoutes::console(std::string_view text) {
  send(Message{Route::console, std::string(text)});
}

void OutputRoutes::log(std::string_view text) { send(Message{Route::log, std::string(text)}); }

void OutputRoutes::send(const Message& message) { send(std::span(&message, 1)); }

void OutputRoutes::send(std::span<const Message> messages) {
  if (messages.empty()) return;
  {
    std::lock_guard<std::mutex> hold(queue_lock_);
    if (writer_running_) {
      if (writer_stopping_) return;
      if (!queue_.empty() && queued_messages_ + messages.size() > queued_messages_limit_) {
        for (const Message& message : messages) {
          dropped_[index_of(message.route)] += line_count(message.text);
        }
        return;
      }
      queue_.push_back({{messages.begin(), messages.end()}, std::exchange(dropped_, {})});
      queued_messages_ += messages.size();
      queue_changed_.notify_one();
      return;
    }
  }
  write_messages(messages);
}

void OutputRoutes::direct(std::string_view text) {
  std::lock_guard<std::mutex> hold(write_lock_);
  write(standard_output_, text);
}

void OutputRoutes::direct_error(std::string_view text) {
  std::lock_guard<std::mutex> hold(write_lock_);
  write(standard_error_, text);
}

OutputRoutes& output() {
  static OutputRoutes& routes = *new OutputRoutes;
  return routes;
}

std::string format_time_stamp(const std::tm& time) {
  if (time.tm_wday < 0 || time.tm_wday > 6 || time.tm_mon < 0 || time.tm_mon > 11 ||
      time.tm_year + 1900 < 0 || time.tm_year + 1900 > 9999) {
    return "<time unknown>";
  }
  const std::string_view weekday = kWeekdayNames[static_cast<std::size_t>(time.tm_wday)];
  const std::string_view month = kMonthNames[static_cast<std::size_t>(time.tm_mon)];
  return format_text("%.*s %.*s %02d %02d:%02d:%02d %04d", static_cast<int>(weekday.size()),
                     weekday.data(), static_cast<int>(month.size()), month.data(), time.tm_mday,
                     time.tm_hour, time.tm_min, time.tm_sec, time.tm_year + 1900);
}

std::string time_stamp() {
  std::tm now{};
  if (!platform::local_time(now)) return "<time unknown>";
  return format_time_stamp(now);
}

}  // namespace velmorin
