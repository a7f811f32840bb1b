#include "server/output.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <utility>

#include "common/calendar.h"
#include "platform/platform.h"

namespace velmorin {

namespace {

int line_count(std::string_view text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// A failed write (a closed pipe, a full disk) loses this text only: the error is cleared so
// that the stream is tried afresh next time.
bool write_text(std::FILE* stream, std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0) {
    return true;
  }
  std::clearerr(stream);
  return false;
}

}  // namespace

OutputRoutes::~OutputRoutes() {
  stop(std::nullopt);
  // A writer given up by stop_writer may still be writing.
  std::unique_lock<std::mutex> hold(queue_lock_);
  writer_finished_.wait(hold, [this] {
    return standard_output_.writer_finished && log_.writer_finished;
  });
  hold.unlock();
  if (log_.file != nullptr) std::fclose(log_.file);
}

void OutputRoutes::open_log(int server_port) {
  const std::string name = format_text("%d.log", server_port);
  log_.file = std::fopen(name.c_str(), "a");
  if (log_.file == nullptr) direct(format_text("can't open %s for writing\n", name.c_str()));
}

OutputRoutes::Stream& OutputRoutes::stream_of(Route route) {
  if (log_.file == nullptr) return standard_output_;
  return route == Route::log || quiet_mode_ ? log_ : standard_output_;
}

std::vector<OutputRoutes::Stream*> OutputRoutes::streams_in_use() {
  std::vector<Stream*> streams;
  if (log_.file == nullptr || !quiet_mode_) streams.push_back(&standard_output_);
  if (log_.file != nullptr) streams.push_back(&log_);
  return streams;
}

OutputRoutes::WriterState OutputRoutes::writer_state() const {
  std::lock_guard<std::mutex> hold(queue_lock_);
  return state_;
}

bool OutputRoutes::start_writer(const platform::ThreadStarter& start_thread) {
  const std::vector<Stream*> streams = streams_in_use();
  {
    std::lock_guard<std::mutex> hold(queue_lock_);
    if (state_ != WriterState::not_started) return false;
    state_ = WriterState::running;
    // With the console and the log apart, the log's writer ends only once the console's losses
    // are handed to it.
    console_settled_ = !streams_are_separate();
    for (Stream* stream : streams) stream->has_writer = false;
  }
  for (Stream* stream : streams) {
    {
      std::lock_guard<std::mutex> hold(queue_lock_);
      stream->has_writer = true;
      stream->writer_finished = false;
    }
    // Nothing was queued yet: the writers already started end at once, and every call goes on
    // writing at once, as if none had started.
    const auto undo = [this, stream] {
      {
        std::lock_guard<std::mutex> hold(queue_lock_);
        stream->has_writer = false;
        stream->writer_finished = true;
      }
      stop(std::nullopt);
      std::lock_guard<std::mutex> hold(queue_lock_);
      state_ = WriterState::not_started;
    };
    bool started = false;
    try {
      started = start_thread([this, stream] { run_writer(*stream); });
    } catch (...) {
      undo();  // and start-up, which called, decides what to do with the failure
      throw;
    }
    if (!started) {
      undo();
      return false;
    }
  }
  return true;
}

void OutputRoutes::stop_writer(std::chrono::milliseconds limit) { stop(limit); }

bool OutputRoutes::wait_until_finished(
    std::unique_lock<std::mutex>& hold, Stream& stream,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  const auto finished = [&stream] { return stream.writer_finished; };
  if (!deadline) {
    writer_finished_.wait(hold, finished);
    return true;
  }
  return writer_finished_.wait_until(hold, *deadline, finished);
}

void OutputRoutes::stop(std::optional<std::chrono::milliseconds> limit) {
  using Clock = std::chrono::steady_clock;
  const std::vector<Stream*> streams = streams_in_use();
  std::unique_lock<std::mutex> hold(queue_lock_);
  if (state_ != WriterState::running) return;
  state_ = WriterState::stopping;
  for (Stream* stream : streams) stream->changed.notify_all();
  const auto deadline_from_now = [&]() -> std::optional<Clock::time_point> {
    if (!limit) return std::nullopt;
    return Clock::now() + *limit;
  };
  std::optional<Clock::time_point> deadline = deadline_from_now();
  for (Stream* stream : streams) {
    if (!stream->has_writer) continue;
    if (!wait_until_finished(hold, *stream, deadline)) {
      // Given up: what it still holds is lost, and counted as such.
      for (const Queued& queued : stream->queue) {
        stream->lost += queued.dropped_before + queued.lines;
      }
      stream->queue.clear();
      stream->queued_messages = 0;
    }
    if (stream == &standard_output_ && streams_are_separate()) {
      log_.lost += std::exchange(standard_output_.lost, 0);
      console_settled_ = true;
      log_.changed.notify_all();
      deadline = deadline_from_now();
    }
  }
  state_ = WriterState::stopped;
}

void OutputRoutes::run_writer(Stream& stream) {
  std::unique_lock<std::mutex> hold(queue_lock_);
  // The log, beside a console of its own, ends only once it has the console's losses.
  const bool waits_for_console = &stream == &log_ && streams_are_separate();
  // Set when a notice alone could not be written: it then waits for the next message instead
  // of being tried again and again.
  bool notice_failed = false;
  for (;;) {
    stream.changed.wait(hold, [&] {
      return !stream.queue.empty() || (stream.lost != 0 && !notice_failed) ||
             (state_ != WriterState::running && (!waits_for_console || console_settled_));
    });
    if (!stream.queue.empty()) {
      Queued next = std::move(stream.queue.front());
      stream.queue.pop_front();
      stream.queued_messages -= next.messages;
      hold.unlock();
      write_with_notice(stream, next.dropped_before, next.text, next.lines);
      hold.lock();
      notice_failed = false;
    } else if (stream.lost != 0 && !notice_failed) {
      const int lost = std::exchange(stream.lost, 0);
      hold.unlock();
      write_with_notice(stream, lost, {}, 0);
      hold.lock();
      notice_failed = stream.lost != 0;
    } else {
      break;  // stopping, and everything is written
    }
  }
  stream.writer_finished = true;
  writer_finished_.notify_all();
}

void OutputRoutes::write_with_notice(Stream& stream, int notice, std::string_view text,
                                     int lines) {
  bool notice_written = true;
  bool text_written = true;
  {
    std::lock_guard<std::mutex> hold(stream.write_lock);
    if (notice != 0) {
      notice_written = write_text(stream.file, output_blocked_notice(notice) + "\n");
    }
    if (!text.empty()) text_written = write_text(stream.file, text);
  }
  if (notice_written && text_written && notice == 0) return;
  std::lock_guard<std::mutex> hold(queue_lock_);
  if (!notice_written) stream.lost += notice;
  if (!text_written) stream.lost += lines;
  // The log records the console's losses too, once the console has told them.
  if (notice_written && notice != 0 && &stream == &standard_output_ && streams_are_separate()) {
    log_.lost += notice;
    log_.changed.notify_all();
  }
}

void OutputRoutes::console(std::string_view text) {
  send(Message{Route::console, std::string(text)});
}

void OutputRoutes::log(std::string_view text) { send(Message{Route::log, std::string(text)}); }

void OutputRoutes::send(const Message& message) { send(std::span(&message, 1)); }

void OutputRoutes::send(std::span<const Message> messages) {
  if (messages.empty()) return;
  // The call's text for each stream, in order.
  std::array<Queued, 2> parts;
  std::array<Stream*, 2> streams{&standard_output_, &log_};
  for (const Message& message : messages) {
    Queued& part = parts[&stream_of(message.route) == &log_ ? 1 : 0];
    part.text += message.text;
    ++part.messages;
  }
  for (Queued& part : parts) part.lines = line_count(part.text);
  std::array<int, 2> notices{};
  {
    std::lock_guard<std::mutex> hold(queue_lock_);
    if (state_ == WriterState::stopping) return;
    if (state_ == WriterState::running) {
      for (std::size_t i = 0; i < parts.size(); ++i) {
        Stream& stream = *streams[i];
        Queued& part = parts[i];
        if (part.messages == 0) continue;
        if (!stream.queue.empty() &&
            stream.queued_messages + part.messages > queued_messages_limit_) {
          stream.lost += part.lines;
          continue;
        }
        part.dropped_before = std::exchange(stream.lost, 0);
        stream.queued_messages += part.messages;
        stream.queue.push_back(std::move(part));
        stream.changed.notify_one();
      }
      return;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].messages != 0) notices[i] = std::exchange(streams[i]->lost, 0);
    }
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].messages != 0) {
      write_with_notice(*streams[i], notices[i], parts[i].text, parts[i].lines);
    }
  }
}

void OutputRoutes::direct(std::string_view text) {
  std::lock_guard<std::mutex> hold(standard_output_.write_lock);
  write_text(standard_output_.file, text);
}

void OutputRoutes::direct_error(std::string_view text) {
  std::lock_guard<std::mutex> hold(error_lock_);
  write_text(standard_error_, text);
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
