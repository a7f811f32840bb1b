// The output writer against a real pipe that nobody reads for a while: POSIX only, since the
// pipe stands in for a terminal or a pager that stopped reading.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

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

TEST(OutputRoutes, StuckOutputDropsWholeRequestsAndCountsTheirLines) {
  StuckOutput console;
  CapturedStream log;
  constexpr int kRequests = 2000;
  constexpr std::size_t kLimit = 30;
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

  // Whatever got through came whole and in order, and just before the first line after a gap a
  // notice counts the lines missing there (at the end, those missing at the end).
  const auto check_route = [&](const std::string& text, std::size_t line_bytes) {
    const std::string notice = "output blocked: ";
    int expected_next = 0;
    int noticed = 0;
    int printed = 0;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      ASSERT_NE(end, std::string::npos) << "a line cut short at " << at;
      const std::string line = text.substr(at, end + 1 - at);
      at = end + 1;
      if (line.rfind(notice, 0) == 0) {
        noticed = std::stoi(line.substr(notice.size()));
        EXPECT_EQ(line, format_text("output blocked: %d lines dropped\n", noticed));
        continue;
      }
      ASSERT_EQ(line.size(), line_bytes) << line;
      const int number = std::stoi(line.substr(0, 5));
      ASSERT_GE(number, expected_next);
      EXPECT_EQ(number - expected_next, noticed) << line;
      noticed = 0;
      expected_next = number + 1;
      ++printed;
    }
    EXPECT_EQ(kRequests - expected_next, noticed);
    EXPECT_GT(printed, 0);
    EXPECT_LT(printed, kRequests);
  };
  SCOPED_TRACE(console_text.substr(0, 3000));
  check_route(console_text, 1001);
  check_route(log_text, 13);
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
  // Once the output moves, the writer writes what was queued before the stop.
  console.start_reading();
}

}  // namespace
}  // namespace velmorin
