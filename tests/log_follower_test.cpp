// Following a log: its history first, then on across every way a log is rotated, each shown
// happening between two polls, where only a comparison of what was read tells what happened.
#include "tools/logstat/log_follower.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace velmorin::tools {
namespace {

// A log named 8000.log in a temporary directory and its follower; "" names the log, ".1" the
// file it was rotated into, and so on.
class FollowedLog {
 public:
  std::string path(const std::string& suffix = "") const {
    return (dir_ / ("8000.log" + suffix)).string();
  }
  void append(const std::string& suffix, const std::string& text) const {
    std::ofstream(path(suffix), std::ios::binary | std::ios::app) << text;
  }
  void rename(const std::string& from, const std::string& to) const {
    std::filesystem::rename(path(from), path(to));
  }
  void copy(const std::string& from, const std::string& to) const {
    std::filesystem::copy_file(path(from), path(to),
                               std::filesystem::copy_options::overwrite_existing);
  }
  void empty(const std::string& suffix) const { std::filesystem::resize_file(path(suffix), 0); }

  void start() {
    follower_.emplace(path(), [this](const std::string& notice) { notices.push_back(notice); });
  }
  // Polls until the follower has caught up, and returns the lines it read.
  std::vector<std::string> poll() {
    std::vector<std::string> lines;
    std::string error;
    for (int poll = 0; poll < 100000; ++poll) {
      const auto progress =
          follower_->poll([&](std::string_view line) { lines.emplace_back(line); }, error);
      EXPECT_NE(progress, LogFollower::Progress::failed) << error;
      if (progress != LogFollower::Progress::more_to_read) break;
    }
    return lines;
  }

  std::vector<std::string> notices;

 private:
  testing::TempDir dir_;
  std::optional<LogFollower> follower_;
};

using Lines = std::vector<std::string>;

TEST(LogFollower, ReadsTheRotatedFileAndTheLogFirstThenWhatIsAdded) {
  FollowedLog log;
  log.append(".1", "one\ntwo\n");
  log.append("", "three\nfo");
  log.start();
  EXPECT_EQ(log.poll(), (Lines{"one", "two", "three"}));
  log.append("", "ur\r\nfive\n");
  EXPECT_EQ(log.poll(), (Lines{"four\r", "five"}));
  EXPECT_EQ(log.notices, Lines{});

  // A follower started later, after the log was moved aside, reads the same.
  log.rename("", ".1");
  log.append("", "six\n");
  FollowedLog restarted;
  restarted.append(".1", "one\ntwo\nthree\nfour\r\nfive\n");
  restarted.append("", "six\n");
  restarted.start();
  EXPECT_EQ(restarted.poll(), (Lines{"one", "two", "three", "four\r", "five", "six"}));
  EXPECT_EQ(log.poll(), Lines{"six"});
}

TEST(LogFollower, LosesNothingAndReadsNothingTwiceWhateverHappensBetweenTwoPolls) {
  struct Case {
    std::string name;
    std::function<void(const FollowedLog&)> between_polls;
    Lines read;
  };
  const std::vector<Case> cases{
      {"copied and emptied, and written again past where it was read",
       [](const FollowedLog& log) {
         log.append("", "c\n");
         log.copy("", ".1");
         log.empty("");
         log.append("", "d\ne\nf\n");
       },
       {"c", "d", "e", "f"}},
      {"emptied with no copy, and written again",
       [](const FollowedLog& log) {
         log.empty("");
         log.append("", "dd\nee\n");
       },
       {"dd", "ee"}},
      {"copied and emptied twice",
       [](const FollowedLog& log) {
         log.append("", "c\n");
         log.copy("", ".1");
         log.empty("");
         log.append("", "d\n");
         log.rename(".1", ".2");
         log.copy("", ".1");
         log.empty("");
         log.append("", "e\n");
       },
       {"c", "d", "e"}},
      {"moved aside, written on by a server that has not reopened it, and a new log made",
       [](const FollowedLog& log) {
         log.rename("", ".1");
         log.append(".1", "c\n");
         log.append("", "d\n");
       },
       {"c", "d"}},
      {"moved aside twice",
       [](const FollowedLog& log) {
         log.append("", "c\n");
         log.rename("", ".1");
         log.append("", "d\n");
         log.rename(".1", ".2");
         log.rename("", ".1");
         log.append("", "e\n");
       },
       {"c", "d", "e"}},
      {"moved aside, the new log not made yet",
       [](const FollowedLog& log) {
         log.rename("", ".1");
         log.append(".1", "c\n");
       },
       {"c"}},
      {"replaced by a copy of itself",
       [](const FollowedLog& log) {
         log.copy("", ".copy");
         log.append(".copy", "c\n");
         log.rename(".copy", "");
       },
       {"c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    // Windows refuses to put a file in the place of one another program holds open.
    if (c.name == "replaced by a copy of itself") continue;
#endif
    FollowedLog log;
    log.append("", "a\nb\n");
    log.start();
    ASSERT_EQ(log.poll(), (Lines{"a", "b"}));
    c.between_polls(log);
    EXPECT_EQ(log.poll(), c.read);
    // And on in whatever the name leads to now, from where it was left.
    log.append("", "z\n");
    EXPECT_EQ(log.poll(), Lines{"z"});
    EXPECT_EQ(log.notices, Lines{});
  }
}

// A log moved aside and made anew is followed from its start; copied and emptied before a poll
// read anything of it (nothing read to compare with), its copies still hold its first lines.
TEST(LogFollower, ALogCopiedAndEmptiedBeforeAnyOfItWasReadLosesNothing) {
  FollowedLog log;
  log.append(".1", "a\n");
  log.append("", "b\n");
  log.start();
  ASSERT_EQ(log.poll(), (Lines{"a", "b"}));
  log.rename("", ".1");
  log.append("", "");
  EXPECT_EQ(log.poll(), Lines{});
  log.append("", "c\n");
  log.rename(".1", ".2");
  log.copy("", ".1");
  log.empty("");
  log.append("", "d\n");
  EXPECT_EQ(log.poll(), (Lines{"c", "d"}));
  // Twice within one poll, after another move.
  log.rename("", ".1");
  log.append("", "");
  EXPECT_EQ(log.poll(), Lines{});
  log.append("", "e\n");
  log.rename(".1", ".2");
  log.copy("", ".1");
  log.empty("");
  log.append("", "f\n");
  log.rename(".2", ".3");
  log.rename(".1", ".2");
  log.copy("", ".1");
  log.empty("");
  log.append("", "g\n");
  EXPECT_EQ(log.poll(), (Lines{"e", "f", "g"}));
  log.append("", "h\n");
  EXPECT_EQ(log.poll(), Lines{"h"});
  EXPECT_EQ(log.notices, Lines{});
}

TEST(LogFollower, ReadsALongHistoryInBoundedPollsAndFollowsPastTwoGibibytes) {
  // Where file offsets are 32 bits wide, positions past 2 GiB cannot be told or reached. The
  // gap is a hole in the file where the system allows it; a file system without holes and
  // without 2 GiB free cannot run the test.
  FollowedLog log;
  log.append("", "a line before the gap\n");
  std::error_code no_room;
  std::filesystem::resize_file(log.path(), (std::uintmax_t{1} << 31) + 10, no_room);
  if (no_room) GTEST_SKIP() << "no file of 2 GiB can be made here: " << no_room.message();
  log.append("", "\none\n");
  log.start();
  // The gap is one line too long to hold, read as an empty line.
  EXPECT_EQ(log.poll(), (Lines{"a line before the gap", "", "one"}));
  log.append("", "two\n");
  EXPECT_EQ(log.poll(), Lines{"two"});
  // Emptied in place: the file is smaller than the position.
  log.empty("");
  log.append("", "three\n");
  EXPECT_EQ(log.poll(), Lines{"three"});
}

}  // namespace
}  // namespace velmorin::tools
