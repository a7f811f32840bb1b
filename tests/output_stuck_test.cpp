// The output writer against a real pipe that nobody reads for a while: POSIX only, since the
// pipe stands in for a terminal or a pager that stopped reading.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include <sys/ioctl.h>
#include <unistd.h>

#include "server/output.h"
#include "support/captured_stream.h"

namespace velmorin {
namespace {

using testing::CapturedStream;

// A pipe standing in for an output nobody reads for a while.
class StuckOutput {
 public:
  StuckOutput() {
    int ends[2];
    if (::pipe(ends) == 0) {
      stream_ = ::fdopen(ends[1], "w");
      read_end_ = ends[0];
    }
  }
  ~StuckOutput() {
    if (stream_ != nullptr) std::fclose(stream_);
    if (reader_.joinable()) reader_.join();
    if (read_end_ >= 0) ::close(read_end_);
  }
  StuckOutput(const StuckOutput&) = delete;
  StuckOutput& operator=(const StuckOutput&) = delete;

  std::FILE* get() const { return stream_; }
  // How many bytes are written and not yet read.
  int unread_bytes() const {
    int count = 0;
    return ::ioctl(read_end_, FIONREAD, &count) == 0 ? count : -1;
  }
  // Starts reading everything until the writing end is closed.
  void start_reading() {
    reader_ = std::thread([this] {
      char buffer[4096];
      for (ssize_t count; (count = ::read(read_end_, buffer, sizeof buffer)) > 0;) {
        text_.append(buffer, static_cast<std::size_t>(count));
      }
    });
  }
  // Everything read, once the writing end is closed.
  const std::string& text() {
    std::fclose(stream_);
    stream_ = nullptr;
    reader_.join();
    return text_;
  }

 private:
  std::FILE* stream_ = nullptr;
  int read_end_ = -1;
  std::thread reader_;
  std::string text_;
};

TEST(OutputRoutes, StuckConsoleDropsWholeRequestsAndCountsTheirLinesWhileTheLogKeepsEvery) {
  StuckOutput console;
  CapturedStream log;
  constexpr int kRequests = 2000;
  // Room for every log message, so that however slowly the log is written it loses none; the
  // console, with two messages a request and a pipe that holds a few dozen lines, loses many.
  constexpr std::size_t kLimit = kRequests;
  OutputRoutes routes(console.get(), stderr, kLimit);
  routes.use_log(log.get());
  ASSERT_TRUE(routes.start_writer(platform::start_detached_thread));

  // Lines of 1000 bytes fill the pipe after a few dozen; the sender must never wait for it.
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    const std::string number = format_text("%05d", i);
    const std::vector<Message> request{{Route::console, number + " "},
                                       {Route::log, number + " detail\n"},
                                       {Route::console, std::string(994, 'x') + "\n"}};
    routes.send(request);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  console.start_reading();
  routes.stop_writer(std::chrono::seconds(10));
  routes.use_log(nullptr);
  const std::string console_text = console.text();
  const std::string log_text = log.text();

  // Whatever got through came whole and in order. On the console, just before the first line
  // after a gap a notice counts the lines missing there (at the end, those missing at the end).
  // Returns the lines printed and the sum of the notices.
  const auto check_route = [&](const std::string& text, std::size_t line_bytes,
                               bool notices_mark_gaps) {
    const std::string notice(kOutputBlockedHead);
    int expected_next = 0;
    int noticed = 0;
    int printed = 0;
    int total_noticed = 0;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      if (end == std::string::npos) {
        ADD_FAILURE() << "a line cut short at " << at;
        break;
      }
      const std::string line = text.substr(at, end + 1 - at);
      at = end + 1;
      if (line.rfind(notice, 0) == 0) {
        noticed += std::stoi(line.substr(notice.size()));
        total_noticed += std::stoi(line.substr(notice.size()));
        EXPECT_EQ(line, output_blocked_notice(std::stoi(line.substr(notice.size()))) + "\n");
        continue;
      }
      EXPECT_EQ(line.size(), line_bytes) << line;
      const int number = std::stoi(line.substr(0, 5));
      EXPECT_GE(number, expected_next);
      if (notices_mark_gaps) {
        EXPECT_EQ(number - expected_next, noticed) << line;
      }
      noticed = 0;
      expected_next = number + 1;
      ++printed;
    }
    if (notices_mark_gaps) {
      EXPECT_EQ(kRequests - expected_next, noticed);
    }
    return std::pair(printed, total_noticed);
  };
  SCOPED_TRACE(console_text.substr(0, 3000));
  const auto [console_printed, console_dropped] = check_route(console_text, 1001, true);
  EXPECT_GT(console_printed, 0);
  EXPECT_LT(console_printed, kRequests);
  EXPECT_EQ(console_printed + console_dropped, kRequests);
  // The log lost nothing to the stuck console, and records what the console lost.
  const auto [log_printed, log_noticed] = check_route(log_text, 13, false);
  EXPECT_EQ(log_printed, kRequests);
  EXPECT_EQ(log_noticed, console_dropped);
}

TEST(OutputRoutes, StoppingGivesUpOnAStuckOutputAfterTheLimit) {
  StuckOutput console;
  OutputRoutes routes(console.get());
  ASSERT_TRUE(routes.start_writer(platform::start_detached_thread));
  for (int i = 0; i < 200; ++i) routes.console(std::string(1000, 'x') + "\n");
  const auto started = std::chrono::steady_clock::now();
  routes.stop_writer(std::chrono::milliseconds(200));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_LT(waited, std::chrono::seconds(3));
  // Once the output moves, the writer that was given up ends.
  console.start_reading();
  EXPECT_EQ(routes.writer_state(), OutputRoutes::WriterState::stopped);
}

TEST(OutputRoutes, StoppingWritesTheLogWhileTheConsoleIsStuckAndNotesWhatTheConsoleLost) {
  StuckOutput console;
  CapturedStream log;
  constexpr int kRequests = 300;
  int console_lines = 0;
  {
    OutputRoutes routes(console.get());
    // A log of the routes' own, closed by them once every writer is done; the test reads the
    // file through its own stream.
    routes.use_log(::fdopen(::dup(::fileno(log.get())), "w"));
    ASSERT_TRUE(routes.start_writer(platform::start_detached_thread));
    EXPECT_FALSE(routes.start_writer(platform::start_detached_thread)) << "started twice";
    for (int i = 0; i < kRequests; ++i) {
      const std::vector<Message> request{{Route::console, std::string(999, 'x') + "\n"},
                                         {Route::log, format_text("%05d\n", i)}};
      routes.send(request);
    }
    // The console is given up after its second; the log has written its lines long before,
    // and then has a second of its own for the console's losses.
    routes.stop_writer(std::chrono::seconds(1));
    EXPECT_EQ(routes.writer_state(), OutputRoutes::WriterState::stopped);
    EXPECT_FALSE(routes.start_writer(platform::start_detached_thread)) << "started again";
    // What the console had taken when it was given up; the line its writer was stuck on is
    // lost with the rest, as a server ends then. Here the console moves again, and that line
    // arrives late.
    console_lines = console.unread_bytes() / 1000;
    console.start_reading();
  }  // waits for the console's writer, which moves again
  const std::string log_text = log.text();
  ASSERT_GT(console_lines, 0);
  ASSERT_LT(console_lines, kRequests);
  EXPECT_GE(console.text().size() / 1000, static_cast<std::size_t>(console_lines));

  std::string expected_log;
  for (int i = 0; i < kRequests; ++i) expected_log += format_text("%05d\n", i);
  expected_log += output_blocked_notice(kRequests - console_lines) + "\n";
  EXPECT_EQ(log_text, expected_log);
}

}  // namespace
}  // namespace velmorin
