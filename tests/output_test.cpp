/*
 * Checks where routed text lands, that batches sent from several threads stay whole, and the form
 * of time stamps. The routing tests hand captured streams to an OutputRoutes object, write through
 * it, and compare what the streams received. Where an inner block holds the routes object, it is
 * destroyed before the streams are read, so the comparison sees the final text.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <thread>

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
  // Each message has its own letter, so the expected strings show both destination and order. With
  // a log open, quiet moves console text into the log; with none, log text falls back to the
  // console and quiet changes nothing.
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
        // The letter is captured by value because the loop variable changes and ends while the
        // thread still runs.
        threads.emplace_back([&routes, letter] {
          // One request's pieces: a line in two messages, and a line of its own.
          const std::vector<Message> pieces{{Route::console, std::string(100, letter)},
                                            {Route::console, std::string(200, letter) + "\n"},
                                            {Route::console, std::string(300, letter) + "\n"}};
          for (int i = 0; i < 200; ++i) routes.send(pieces);
        });
      }
      for (std::thread& thread : threads) thread.join();
      // Called after the joins, so no thread is still sending, and in both passes, also the one
      // that started no writer.
      routes.stop_writer(std::chrono::seconds(10));
    }
    const std::string text = console.text();
    // One send is 100 + 200 + 1 + 300 + 1 = 602 bytes.
    ASSERT_EQ(text.size(), 4u * 200u * 602u);
    for (std::size_t at = 0; at < text.size(); at += 602) {
      // The first letter of a block names its sender. Blocks of different threads may come in any
      // order, but a foreign letter inside one fails.
      ASSERT_EQ(text.substr(at, 602),
                std::string(300, text[at]) + "\n" + std::string(300, text[at]) + "\n")
          << "at " << at;
    }
  }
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
  // Months count from 0: 11 is December, and the 12 set further down is out of range.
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
  // The loop below indexes both strings by this length.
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
