// The output writer against a file that stops taking text part-way, as a full disk does: the
// process's file size limit stands in for the disk, so the cut falls on a byte the test chooses.
// POSIX only.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "server/output.h"
#include "support/captured_stream.h"

namespace velmorin {
namespace {

using testing::CapturedStream;

// While it lives, files of this process cannot grow past `bytes`: a write that would cross the
// limit writes what fits, and the next fails.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    set(bytes);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  void set(rlim_t bytes) {
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Space returns.
  void lift() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
  sighandler_t previous_handler_ = SIG_DFL;
};

std::string numbered_line(int i) { return format_text("line %05d of the log\n", i); }  // 22 bytes

TEST(OutputRoutes, ALineCutByAFullDiskIsFinishedWhenSpaceReturnsAndTheLossIsToldAfterIt) {
  CapturedStream log;
  CapturedStream console;
  OutputRoutes routes(console.get());
  routes.use_log(::fdopen(::dup(::fileno(log.get())), "a"));
  routes.set_quiet(true);
  // Three lines fit whole; the fourth is cut after 10 of its 22 bytes.
  constexpr int kWhole = 3;
  constexpr int kLostWhileFull = 7;
  FileSizeLimit disk(kWhole * 22 + 10);
  for (const bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "lines queued for the writer" : "lines written at once");
    ASSERT_EQ(::ftruncate(::fileno(log.get()), 0), 0);
    disk.set(kWhole * 22 + 10);
    if (writer) {
      ASSERT_TRUE(routes.start_writer(platform::start_detached_thread));
    }
    for (int i = 0; i <= kWhole + kLostWhileFull; ++i) routes.log(numbered_line(i));
    // The writer tries every line on the full disk, and once more as it stops.
    if (writer) routes.stop_writer(std::chrono::seconds(10));
    EXPECT_EQ(log.text().size(), kWhole * 22 + 10);
    disk.lift();
    routes.log(numbered_line(100));
    std::string expected;
    for (int i = 0; i <= kWhole; ++i) expected += numbered_line(i);
    expected += output_blocked_notice(kLostWhileFull) + "\n";
    expected += numbered_line(100);
    EXPECT_EQ(log.text(), expected);
  }
}

}  // namespace
}  // namespace velmorin
