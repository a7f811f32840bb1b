#include "server/output.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <utility>

#include "common/calendar.h"
#include "platform/platform.h"

namespace velmorin {

namespace {

// How long a writer whose stream refuses text (a full disk) waits before trying again, when no
// new message comes to try with.
constexpr std::chrono::milliseconds kRetryPause{500};

int line_count(std::string_view text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

enum class Written { whole, cut, nothing };

// Writes `text` whole, or cut, the rest kept in `unwritten`, or not at all (a full disk, a closed
// pipe). A cut is finished by finish_unwritten before anything else is written.
Written write_text(std::FILE* stream, std::string& unwritten, std::string_view text) {
  const std::size_t count = platform::write_unbuffered(stream, text);
  if (count == text.size()) return Written::whole;
  if (count == 0) return Written::nothing;
  unwritten.assign(text.substr(count));
  return Written::cut;
}

// True once nothing a cut left is waiting.
bool finish_unwritten(std::FILE* stream, std::string& unwritten) {
  if (!unwritten.empty()) unwritten.erase(0, platform::write_unbuffered(stream, unwritten));
  return unwritten.empty();
}

}  // namespace

OutputRoutes::~OutputRoutes() {
  stop(std::nullopt);
  // A writer given up by stop_writer may still be writing.
  std::unique_lock<std::mutex> hold(queue_lock_);
  writer_finished_.wait(
      hold, [this] { return standard_output_.writer_finished && log_.writer_finished; });
  hold.unlock();
  if (log_open_) std::fclose(log_.file);
}

void OutputRoutes::open_log(int server_port) {
  const std::string name = format_text("%d.log", server_port);
  log_.file = std::fopen(name.c_str(), "a");
  log_open_ = log_.file != nullptr;
  if (log_open_) {
    log_name_ = name;
  } else {
    direct(format_text("can't open %s for writing\n", name.c_str()));
  }
}

void OutputRoutes::reopen_log() {
  if (log_name_.empty()) return;
  int lost = 0;
  {
    std::lock_guard<std::mutex> hold(log_.write_lock);
    std::FILE* reopened = std::fopen(log_name_.c_str(), "a");
    if (reopened == nullptr) {
      direct_error(log_reopen_failure(log_name_));
      return;
    }
    // A line the old file could not take whole stays there cut: what it still owed is lost.
    if (!finish_unwritten(log_.file, log_.unwritten)) {
      lost = line_count(log_.unwritten);
      log_.unwritten.clear();
    }
    std::fclose(std::exchange(log_.file, reopened));
  }
  if (lost != 0) account(log_, WriteOutcome{lost, 0, false});
}

OutputRoutes::Stream& OutputRoutes::stream_of(Route route) {
  if (!log_open_) return standard_output_;
  return route == Route::log || quiet_mode_ ? log_ : standard_output_;
}

std::vector<OutputRoutes::Stream*> OutputRoutes::streams_in_use() {
  std::vector<Stream*> streams;
  if (!log_open_ || !quiet_mode_) streams.push_back(&standard_output_);
  if (log_open_) streams.push_back(&log_);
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
      // Given up: what it still holds is lost, and counted as such, the message it is stuck on
      // included.
      for (const Queued& queued : stream->queue) {
        stream->lost += queued.dropped_before + queued.lines;
      }
      stream->lost += std::exchange(stream->in_hand, 0);
      stream->given_up = true;
      stream->queue.clear();
      stream->queued_messages = 0;
    }
    if (stream == &standard_output_ && streams_are_separate()) {
      log_.lost +=
          std::exchange(standard_output_.lost, 0) + std::exchange(standard_output_.failed, 0);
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
  // waiting: a cut text waits to be finished. refused: the stream refused the last try, so a
  // notice or a cut text is tried again with the next message or after a pause, not over and
  // over; once more when the writers stop.
  bool waiting = false;
  bool refused = false;
  bool tried_at_stop = false;
  const auto ending = [&] {
    return state_ != WriterState::running && (!waits_for_console || console_settled_);
  };
  const auto has_work = [&] {
    return !stream.queue.empty() || ((stream.lost + stream.failed != 0 || waiting) && !refused) ||
           ending();
  };
  for (;;) {
    if (!refused) {
      stream.changed.wait(hold, has_work);
    } else if (!stream.changed.wait_for(hold, kRetryPause, has_work)) {
      refused = false;
      continue;
    }
    if (!stream.queue.empty()) {
      Queued next = std::move(stream.queue.front());
      stream.queue.pop_front();
      stream.queued_messages -= next.messages;
      // Lines this writer failed to write were lost before this message too.
      next.dropped_before += std::exchange(stream.failed, 0);
      stream.in_hand = next.dropped_before + next.lines;
      hold.unlock();
      const WriteOutcome outcome =
          write_with_notice(stream, next.dropped_before, next.text, next.lines);
      hold.lock();
      stream.in_hand = 0;
      if (!stream.given_up) stream.failed += outcome.lost;
      waiting = outcome.waiting;
      refused = outcome.waiting || outcome.lost != 0;
      hold.unlock();
      account(stream, WriteOutcome{0, outcome.told, outcome.waiting});
      hold.lock();
    } else if ((stream.lost + stream.failed != 0 || waiting) && !refused) {
      const int lost = std::exchange(stream.lost, 0) + std::exchange(stream.failed, 0);
      hold.unlock();
      const WriteOutcome outcome = write_with_notice(stream, lost, {}, 0);
      account(stream, outcome);
      hold.lock();
      waiting = outcome.waiting;
      refused = outcome.waiting || outcome.lost != 0;
    } else if (refused && !tried_at_stop) {
      refused = false;  // the writers stop: one more try
      tried_at_stop = true;
    } else {
      break;  // stopping, and everything is written that can be
    }
  }
  stream.writer_finished = true;
  writer_finished_.notify_all();
}

OutputRoutes::WriteOutcome OutputRoutes::write_with_notice(Stream& stream, int notice,
                                                           std::string_view text, int lines) {
  Written notice_written = Written::whole;
  Written text_written = Written::whole;
  WriteOutcome outcome;
  {
    std::lock_guard<std::mutex> hold(stream.write_lock);
    if (!finish_unwritten(stream.file, stream.unwritten)) {
      notice_written = Written::nothing;
      text_written = Written::nothing;
    }
    if (notice != 0 && notice_written == Written::whole) {
      notice_written =
          write_text(stream.file, stream.unwritten, output_blocked_notice(notice) + "\n");
    }
    // Nothing goes after a cut notice until it is finished.
    if (notice_written != Written::whole) text_written = Written::nothing;
    if (!text.empty() && text_written == Written::whole) {
      text_written = write_text(stream.file, stream.unwritten, text);
    }
    outcome.waiting = !stream.unwritten.empty();
  }
  if (notice != 0) {
    if (notice_written == Written::nothing) {
      outcome.lost += notice;
    } else {
      outcome.told = notice;
    }
  }
  if (!text.empty() && text_written == Written::nothing) outcome.lost += lines;
  return outcome;
}

void OutputRoutes::account(Stream& stream, const WriteOutcome& outcome) {
  // The log records the console's losses too, once the console has told them.
  const bool relay = outcome.told != 0 && &stream == &standard_output_ && streams_are_separate();
  if (outcome.lost == 0 && !relay) return;
  std::lock_guard<std::mutex> hold(queue_lock_);
  stream.failed += outcome.lost;
  if (relay) {
    log_.lost += outcome.told;
    log_.changed.notify_all();
  } else if (outcome.lost != 0) {
    stream.changed.notify_all();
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
    if (state_ == WriterState::stopping) {
      for (std::size_t i = 0; i < parts.size(); ++i) streams[i]->lost += parts[i].lines;
      return;
    }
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
      if (parts[i].messages != 0) {
        notices[i] = std::exchange(streams[i]->lost, 0) + std::exchange(streams[i]->failed, 0);
      }
    }
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].messages != 0) {
      account(*streams[i],
              write_with_notice(*streams[i], notices[i], parts[i].text, parts[i].lines));
    }
  }
}

void OutputRoutes::direct(std::string_view text) {
  std::lock_guard<std::mutex> hold(standard_output_.write_lock);
  if (finish_unwritten(standard_output_.file, standard_output_.unwritten)) {
    write_text(standard_output_.file, standard_output_.unwritten, text);
  }
}

void OutputRoutes::direct_error(std::string_view text) {
  std::lock_guard<std::mutex> hold(error_lock_);
  platform::write_unbuffered(standard_error_, text);
}

std::string log_reopen_failure(const std::string& log_name) {
  return format_text("can't reopen %s for writing; still writing to the file already open\n",
                     log_name.c_str());
}

OutputRoutes& output() {
  static OutputRoutes& routes = *new OutputRoutes;
  return routes;
}

std::string time_stamp() {
  std::tm now{};
  if (!platform::local_time(now)) return std::string(kUnknownTime);
  return format_time_stamp(now);
}

}  // namespace velmorin
