// The progress of one download: the bar on a terminal and the line that sums it up elsewhere.
#include <gtest/gtest.h>

#include "tools/box/progress_bar.h"

namespace velmorin::tools {
namespace {

TEST(ProgressBar, FitsTheTerminalAndTellsBytesRateAndTimeLeft) {
  struct Case {
    TransferProgress progress;
    int columns;
    std::string line;
  };
  const std::vector<Case> cases{
      {{2500, 10000, 2.0}, 60, "\r[####............]  25% 2500/10000 bytes 1.2 kB/s 0:06 left"},
      {{0, 10000, 0.0}, 60, "\r[.....................]   0% 0/10000 bytes 0 B/s --:-- left"},
      {{10000, 10000, 0.5}, 60, "\r[##############] 100% 10000/10000 bytes 20.0 kB/s 0:00 left"},
      // Narrower: the figures that fit, without a bar, the time left going first.
      {{2500, 10000, 2.0}, 40, "\r25% 2500/10000 bytes 1.2 kB/s"},
      {{2500, 10000, 2.0}, 8, "\r25%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string line = progress_bar(c.progress, c.columns);
    EXPECT_EQ(line, c.line);
    EXPECT_LT(line.size() - 1, static_cast<std::size_t>(c.columns));  // without the \r
  }
  EXPECT_EQ(progress_summary({10000, 10000, 0.5}), "10000 of 10000 bytes in 0.5 s, 20.0 kB/s\n");
}

}  // namespace
}  // namespace velmorin::tools
