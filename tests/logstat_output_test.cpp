// The per-box reports of velmorin-logstat and the live view, read from a log that the server's
// own code wrote: every report shows a box's values alike, and the page and the live screen
// single out the same boxes.
#include <gtest/gtest.h>

#include <ctime>
#include <deque>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/bytes.h"
#include "common/calendar.h"
#include "common/text.h"
#include "image/image.h"
#include "protocol/protocol.h"
#include "server/output.h"
#include "support/images.h"
#include "table/upgrade_table.h"
#include "tools/logstat/live_view.h"
#include "tools/logstat/logstat_output.h"

namespace velmorin::tools {
namespace {

// A server at -d1 serving a code image of two blocks for boxes below version 2.3, whose log is
// what its control port and data port print, at minutes of 2026-12-17 08:00.
class ServerLog {
 public:
  ServerLog() {
    const std::vector<uint8_t> file = testing::code_image(kBlockBytes + 100);
    table_.register_image(0, "", 0x201, 0x1000, 0x0203, "udp: 127.0.0.1 8500 123");
    image_.body.assign(file.begin() + kImageHeaderBytes, file.end());
    image_.body_size = static_cast<int32_t>(image_.body.size());
    image_.body.resize(image_.body.size() + kBlockBytes, 0);
    image_.option_number = option_number_of(0);
    index_blocks(image_);
  }

  void ask(int minute, uint32_t box, uint16_t version) {
    const ControlAnswer answer =
        answer_control_request(encode_control_request({0x201, 0x1000, version, 0,
                                                       format_text("SN%08x lab", box)}),
                               {box, 40000}, table_, 1, stamp_at(minute));
    for (const Message& message : answer.lines) text_ += message.text;
  }

  void fetch_block(int minute, uint32_t box, uint16_t index) {
    StreamAnswer answer;
    answer_block_request(encode_block_request(index, kBlockBytes), {box, 40000}, image_, 1,
                         stamp_at(minute), answer);
    text_ += answer.lines_before_send + answer.lines_after_send;
  }

  const std::string& text() const { return text_; }

 private:
  static TimeStamper stamp_at(int minute) {
    return [minute] {
      return format_time_stamp(
          calendar_time(*date_seconds(2026, 12, 17) + 8 * 3600 + int64_t{minute} * 60));
    };
  }

  UpgradeTable table_;
  ImageDescriptor image_;
  std::string text_;
};

constexpr uint32_t kUpgraded = 0x0a000001;
constexpr uint32_t kFlashFailed = 0x0a000002;
constexpr uint32_t kCurrent = 0x0a000003;
constexpr uint32_t kStalled = 0x0a000004;
constexpr uint32_t kDownloaded = 0x0a000005;

// A box in each state that the rule for attention tells apart, the last line 30 minutes on, so
// that the open download has stalled.
std::string rollout_log() {
  ServerLog server;
  for (const uint32_t box : {kUpgraded, kFlashFailed, kDownloaded}) {
    server.ask(0, box, 0x0202);
    server.fetch_block(1, box, 0);
    server.fetch_block(2, box, 1);
  }
  server.ask(5, kUpgraded, 0x0203);
  server.ask(5, kFlashFailed, 0x0202);
  server.ask(6, kStalled, 0x0202);
  server.fetch_block(7, kStalled, 0);
  server.ask(30, kCurrent, 0x0203);
  return server.text();
}

void feed(LogTally& tally, const std::string& log) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) tally.add_line(line);
  tally.finish();
}

std::vector<std::string> csv_cells(const std::string& line) {
  std::vector<std::string> cells;
  std::istringstream stream(line);
  for (std::string cell; std::getline(stream, cell, ',');) cells.push_back(cell);
  if (!line.empty() && line.back() == ',') cells.emplace_back();
  return cells;
}

TEST(BoxReports, CsvAndJsonCarryTheSameColumnsInOneOrderWithTheSameValues) {
  LogTally tally;
  feed(tally, rollout_log());
  std::ostringstream csv;
  write_boxes_csv(csv, tally);
  std::ostringstream json_text;
  write_json(json_text, tally, true);
  const nlohmann::ordered_json boxes = nlohmann::ordered_json::parse(json_text.str())["boxes"];

  std::istringstream lines(csv.str());
  std::string line;
  std::getline(lines, line);
  const std::vector<std::string> keys = csv_cells(line);
  ASSERT_EQ(boxes.size(), 5u) << csv.str();
  for (const auto& box : boxes) {
    SCOPED_TRACE(box.dump());
    ASSERT_TRUE(std::getline(lines, line));
    const std::vector<std::string> cells = csv_cells(line);
    ASSERT_EQ(cells.size(), keys.size());
    std::size_t at = 0;
    for (const auto& [key, value] : box.items()) {
      ASSERT_LT(at, keys.size());
      EXPECT_EQ(key, keys[at]);
      const std::string as_csv = value.is_null()      ? ""
                                 : value.is_boolean() ? (value.get<bool>() ? "yes" : "no")
                                 : value.is_string()  ? value.get<std::string>()
                                                      : value.dump();
      EXPECT_EQ(as_csv, cells[at]) << key;
      ++at;
    }
    EXPECT_EQ(at, keys.size());
  }
}

TEST(BoxReports, ThePageAndTheLiveScreenSingleOutTheSameBoxes) {
  LogTally tally;
  feed(tally, rollout_log());
  std::ostringstream page;
  write_html(page, tally);
  const std::string html = page.str();
  const std::size_t begin = html.find("<table id=\"attention\">");
  ASSERT_NE(begin, std::string::npos);
  const std::string attention = html.substr(begin, html.find("</table>", begin) - begin);
  const std::string screen = live_screen(tally, {}, "8000.log", std::nullopt, 80);
  const std::string listed = screen.substr(screen.find("needs attention"));
  struct Case {
    uint32_t box;
    bool needs_attention;
  };
  const Case cases[] = {{kUpgraded, false},
                        {kFlashFailed, true},
                        {kCurrent, false},
                        {kStalled, true},
                        {kDownloaded, false}};
  for (const Case& c : cases) {
    const std::string address = dotted_address(c.box);
    SCOPED_TRACE(address);
    EXPECT_EQ(attention.find("<td>" + address + "</td>") != std::string::npos, c.needs_attention)
        << attention;
    EXPECT_EQ(listed.find(" " + address + " ") != std::string::npos, c.needs_attention) << screen;
  }
}

}  // namespace
}  // namespace velmorin::tools
