#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <thread>

#include <unistd.h>

#include "server/output.h"
#include "support/captured_stream.h"

namespace velmorin {
namespace {

using testing::CapturedStream;

TEST(OutputRoutes, RoutesByQuietModeAndLogPresence) {
  struct Case {
    const char* name;
    bool quiet;
    bool log_open;
    std::string expected_console;
    std::string expected_log;
  };
  const std::vector<Case> cases{
      {"quiet off, log open", false, true, "C|D|", "L|"},
      {"quiet on, log open", true, true, "D|", "C|L|"},
      {"quiet off, log absent", false, false, "C|L|D|", ""},
      {"quiet on, log absent", true, false, "C|L|D|", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedStream console;
    CapturedStream error;
    CapturedStream log;
    {
      OutputRoutes routes(console.get(), error.get());
      if (c.log_open) routes.use_log(log.get());
      routes.set_quiet(c.quiet);
      routes.console("C|");
      routes.log("L|");
      routes.direct("D|");
      routes.direct_error("E|");
      routes.use_log(nullptr);  // the test closes the streams itself
    }
    EXPECT_EQ(console.text(), c.expected_console);
    EXPECT_EQ(log.text(), c.expected_log);
    EXPECT_EQ(error.text(), "E|");
  }
}

TEST(OutputRoutes, MessagesFromManyThreadsNeverMix) {
  for (const bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "through the writer" : "written at once");
    CapturedStream console;
    {
      OutputRoutes routes(console.get());
      if (writer) {
        ASSERT_TRUE(routes.start_writer(platform::start_detached_thread));
      }
      std::vector<std::thread> threads;
      for (char letter : std::string("abcd")) {
        threads.emplace_back([&routes, letter] {
          // One request's pieces: a line in two messages, and a line of its own.
          const std::vector<Message> pieces{{Route::console, std::string(100, letter)},
                                            {Route::console, std::string(200, letter) + "\n"},
                                            {Route::console, std::string(300, letter) + "\n"}};
          for (int i = 0; i < 200; ++i) routes.send(pieces);
        });
      }
      for (std::thread& thread : threads) thread.join();
      routes.stop_writer(std::chrono::seconds(10));
    }
    const std::string text = console.text();
    ASSERT_EQ(text.size(), 4u * 200u * 602u);
    for (std::size_t at = 0; at < text.size(); at += 602) {
      ASSERT_EQ(text.substr(at, 602),
                std::string(300, text[at]) + "\n" + std::string(300, text[at]) + "\n")
          << "at " << at;
    }
  }
}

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

TEST(OutputRoutes, WithoutItsThreadTheWriterLeavesOutputImmediate) {
  CapturedStream console;
  OutputRoutes routes(console.get());
  EXPECT_FALSE(routes.start_writer([](const std::function<void()>&) { return false; }));
  routes.console("at once\n");
  EXPECT_EQ(console.text(), "at once\n");
}

TEST(TimeStamp, HasTheFixed24CharacterForm) {
  std::tm time{};
  time.tm_year = 2026 - 1900;
  time.tm_mon = 11;
  time.tm_mday = 6;
  time.tm_wday = 0;
  time.tm_hour = 4;
  time.tm_min = 8;
  time.tm_sec = 5;
  EXPECT_EQ(format_time_stamp(time), "Sun Dec 06 04:08:05 2026");
  std::tm bad_month = time;
  bad_month.tm_mon = 12;
  EXPECT_EQ(format_time_stamp(bad_month), "<time unknown>");

  // The clock's own reading: same form, digits where the fixed reading has digits.
  const std::string now = time_stamp();
  const std::string form = format_time_stamp(time);
  ASSERT_EQ(now.size(), 24u) << now;
  for (std::size_t i = 0; i < now.size(); ++i) {
    const bool digit_expected = std::isdigit(static_cast<unsigned char>(form[i])) != 0;
    EXPECT_EQ(std::isdigit(static_cast<unsigned char>(now[i])) != 0, digit_expected) << now;
    if (form[i] == ' ' || form[i] == ':') {
      EXPECT_EQ(now[i], form[i]) << now;
    }
  }
}

}  // namespace
}  // namespace velmorin
