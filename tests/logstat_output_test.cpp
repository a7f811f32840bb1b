// The per-box reports of velmorin-logstat and the live view, read from a log that the server's
// own code wrote: every report shows a box's values alike, the page and the live screen single
// out the same boxes, the JSON of a follower is one line, and the rollout curve reads true.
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

  void ask(int minute, uint32_t box, uint16_t version, int second = 0) {
    const ControlAnswer answer =
        answer_control_request(encode_control_request({0x201, 0x1000, version, 0,
                                                       format_text("SN%08x lab", box)}),
                               {box, 40000}, table_, 1, stamp_at(minute, second));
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
  static TimeStamper stamp_at(int minute, int second = 0) {
    return [minute, second] {
      return format_time_stamp(calendar_time(*date_seconds(2026, 12, 17) + 8 * 3600 +
                                             int64_t{minute} * 60 + second));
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

TEST(Reports, TheJsonOfAFollowerIsOneLineAndCarriesTheTimeOfTheLastLine) {
  LogTally tally;
  feed(tally, rollout_log());
  std::ostringstream pretty;
  std::ostringstream one_line;
  write_json(pretty, tally, true);
  write_json(one_line, tally, true, true);
  EXPECT_EQ(one_line.str().find('\n'), one_line.str().size() - 1) << one_line.str();
  const auto object = nlohmann::json::parse(one_line.str());
  EXPECT_EQ(object, nlohmann::json::parse(pretty.str()));
  EXPECT_EQ(object["last_line_time"], "2026-12-17 08:30:00");
  std::ostringstream summary;
  write_summary(summary, tally);
  EXPECT_NE(summary.str().find("\nlast line read: 2026-12-17 08:30:00;"), std::string::npos)
      << summary.str();
}

TEST(LiveView, TellsHowOldItsNewestLineIs) {
  const int64_t latest = *parse_since("2026-12-17 08:30:00");
  struct Case {
    std::optional<int64_t> latest;
    std::optional<int64_t> now;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, latest, "no line read yet"},
      {latest, latest + 3, "newest line 3s ago"},
      {latest, latest + 125, "newest line 2m05s ago"},
      {latest, latest, "newest line <1s ago"},
      {latest, latest - 2, "newest line <1s ago"},  // the log's clock ahead of this one
      {latest, std::nullopt, "newest line 2026-12-17 08:30:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(newest_line_text(c.latest, c.now), c.text);
  LogTally tally;
  feed(tally, rollout_log());
  EXPECT_NE(live_screen(tally, {}, "8000.log", latest + 3, 80).find("newest line 3s ago"),
            std::string::npos);
}

// The points of the page's polyline `id`, as x and y.
std::vector<std::pair<int, int>> curve_points(const std::string& html, const std::string& id) {
  const std::size_t line = html.find("<polyline id=\"" + id + "\"");
  const std::size_t start = html.find("points=\"", line) + 8;
  std::istringstream points(html.substr(start, html.find('"', start) - start));
  std::vector<std::pair<int, int>> result;
  int x = 0;
  int y = 0;
  char comma = 0;
  while (points >> x >> comma >> y) result.emplace_back(x, y);
  return result;
}

TEST(RolloutCurve, RisesFromZeroWithValuesOnItsAxisEvenWithinOneMinute) {
  ServerLog server;
  for (const uint32_t box : {kUpgraded, kFlashFailed}) {
    server.ask(0, box, 0x0202);
    server.fetch_block(0, box, 0);
    server.fetch_block(0, box, 1);
  }
  // Back after a reboot, past the window in which a request is a late copy.
  server.ask(0, kUpgraded, 0x0203, 30);
  server.ask(0, kFlashFailed, 0x0202, 30);
  LogTally tally;
  feed(tally, server.text());
  std::ostringstream page;
  write_html(page, tally);
  const std::string html = page.str();
  const std::string curve = html.substr(html.find("<svg id=\"curve\""));
  // The count axis is written from 0 up, and both lines start at its 0.
  const std::size_t zero = curve.find(">0</text>");
  ASSERT_NE(zero, std::string::npos) << curve;
  EXPECT_NE(curve.find(">1</text>"), std::string::npos) << curve;
  const std::size_t zero_y = curve.rfind(" y=\"", zero) + 4;
  const int axis_zero = std::stoi(curve.substr(zero_y)) - 4;  // the label sits below its line
  for (const char* id : {"upgraded", "failed"}) {
    SCOPED_TRACE(id);
    const auto points = curve_points(curve, id);
    ASSERT_GE(points.size(), 2u) << curve;
    EXPECT_EQ(points.front().second, axis_zero);
    EXPECT_LT(points.back().second, axis_zero);  // one box: above the zero line
    EXPECT_GT(points.back().first, points.front().first);
  }
  // Told apart by more than colour: a dash pattern of its own and square marks.
  EXPECT_NE(curve.find("stroke-dasharray=\"6 4\" points"), std::string::npos) << curve;
  EXPECT_NE(curve.find("<rect "), std::string::npos);
  EXPECT_NE(curve.find("1 flash failed</text>"), std::string::npos);
}

}  // namespace
}  // namespace velmorin::tools

namespace velmorin::tools {
namespace {

// A follower's line for a change names a box by its name too: boxes behind one address share it.
TEST(ChangeLines, NameTheBoxByItsAddressAndItsOwnName) {
  ServerLog server;
  server.ask(0, kUpgraded, 0x0202);
  LogTally tally;
  tally.watch_changes();
  feed(tally, server.text());
  const std::vector<StateChange> changes = tally.take_changes(std::nullopt);
  ASSERT_EQ(changes.size(), 1u) << server.text();
  EXPECT_EQ(change_line(tally, changes.front(), false),
            "2026-12-17 08:00:00 10.0.0.1 SN0a000001 0x00000201 code: new -> current\n")
      << server.text();
}

}  // namespace
}  // namespace velmorin::tools
