// A follower is never held up by what the log's name leads to: a FIFO (whose opening waits for
// a writer) or an endless device is said once and waited out, and the log is followed again
// once it is a regular file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tools/logstat/log_follower.h"

namespace velmorin::tools {
namespace {

using Lines = std::vector<std::string>;

TEST(LogFollower, WaitsOutAFifoOrADeviceInTheLogsPlace) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> cases{
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a link to /dev/zero",
       [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); }},
      {"a link to /dev/urandom",
       [](const std::string& path) { std::filesystem::create_symlink("/dev/urandom", path); }},
  };
  for (const Case& c : cases) {
    for (const bool while_following : {false, true}) {
      SCOPED_TRACE(c.name + (while_following ? ", while following" : ", from the start"));
      testing::TempDir dir;
      const std::string path = (dir / "8000.log").string();
      const auto append = [](const std::string& file, const std::string& text) {
        std::ofstream(file, std::ios::binary | std::ios::app) << text;
      };
      Lines notices;
      LogFollower follower(path, [&](const std::string& notice) { notices.push_back(notice); });
      Lines lines;
      std::string error;
      const auto poll = [&] {
        return follower.poll([&](std::string_view line) { lines.emplace_back(line); }, error);
      };
      if (while_following) {
        append(path, "a\n");
        ASSERT_EQ(poll(), LogFollower::Progress::caught_up);
        std::filesystem::rename(path, path + ".1");
      }
      c.make(path);
      // The file held open is read on meanwhile.
      if (while_following) append(path + ".1", "b\n");
      for (int i = 0; i < 3; ++i) EXPECT_EQ(poll(), LogFollower::Progress::caught_up) << error;
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_NE(notices[0].find("is not a regular file"), std::string::npos) << notices[0];
      std::filesystem::remove(path);
      append(path, "c\n");
      EXPECT_EQ(poll(), LogFollower::Progress::caught_up) << error;
      EXPECT_EQ(lines, while_following ? (Lines{"a", "b", "c"}) : Lines{"c"});
      EXPECT_EQ(notices.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace velmorin::tools
