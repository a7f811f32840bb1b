// The report of a load test: the progress line and the summary of boxes run against the
// server's own decisions.
#include <gtest/gtest.h>

#include "support/box_driver.h"
#include "tools/box/load_report.h"

namespace velmorin::tools {
namespace {

using namespace ::velmorin::testing;

TEST(LoadReport, SummaryCountsEveryBoxAndEndsWithALineForScripts) {
  const std::vector<uint8_t> file = image_file(2 * kBlockBytes);  // a body of 3 blocks
  tools::Fleet fleet(fleet_plan());
  std::vector<BoxSession> boxes;
  // Room for three up front keeps the earlier sessions from being moved as boxes are added.
  boxes.reserve(3);
  // The two boxes on 0x0202 download, while the one on 0x0203 is offered nothing and becomes the
  // single failure counted below.
  for (const uint16_t version : std::initializer_list<uint16_t>{0x0202, 0x0202, 0x0203}) {
    // Each box gets a new server over the same file, so no server state carries over from one
    // download to the next.
    ServerLogic server(file);
    boxes.emplace_back(fleet, box_running(version, 0, static_cast<uint32_t>(boxes.size())));
    drive(boxes.back(), server, kFaithful);
  }
  const uint32_t body = boxes.front().body_size();
  // The refused box adds no bytes, so the total is two bodies.
  const std::string bytes = std::to_string(2 * body);
  EXPECT_EQ(load_progress_line(progress_of(boxes, fleet), 2.0),
            "2 s: 2 of 3 downloads done, 1 failed, 0 retries, " + bytes + " bytes\n");
  // The 2.0 seconds are passed in and not measured, which keeps the rates fixed: 2 downloads of 3
  // blocks in 2 s make 3.0 blocks per second.
  const LoadSummary summary = summarize(boxes, fleet, 2.0);
  // at() throws if no box failed for this reason, so a missing entry fails the test instead of
  // reading as zero.
  EXPECT_EQ(summary.failures.at(Failure::offered_nothing), 1);
  EXPECT_EQ(summary.progress.blocks, 6u);
  // Each download takes five replies of 1 ms on the test clock; the refused box one.
  EXPECT_EQ(
      summary_text(summary),
      "boxes                 3\n"
      "downloads done        2 of 3\n"
      "downloads failed      1\n"
      "  the server offered nothing: 1\n"
      "retries               0\n"
      "bytes                 " +
          bytes +
          "\n"
          "seconds               2.000\n"
          "blocks per second     3.0\n"
          "megabytes per second  0.003\n"
          "round trip p50        1000 us\n"
          "round trip p99        1000 us\n"
          "slowest download      0.005 s (box 1)\n"
          "slowest box           1 (0.005 s)\n"
          "duplicate replies     0\n"
          "corrupt replies       0\n"
          "stray replies         0\n"
          "result downloads_completed=2 downloads_expected=3 downloads_failed=1 "
          "blocks_per_second=3.0 megabytes_per_second=0.003 p50_us=1000 p99_us=1000 retries=0 "
          "corrupt_replies=0 duplicate_replies=0 slowest_download_seconds=0.005 failed_boxes=1 "
          "bytes=" +
          bytes + " slowest_box=1 slowest_seconds=0.005\n");
}

}  // namespace
}  // namespace velmorin::tools
