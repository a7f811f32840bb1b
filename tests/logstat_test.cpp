// Download statistics from server logs: which lines count, the rule that turns repeated begin and
// done lines into downloads, and the exact reports for recorded logs of several shapes.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "tools/logstat/logstat.h"

namespace velmorin::tools {
namespace {

// Seconds of Wed Dec 16 2026 00:00:00 on the logs' clock.
constexpr int64_t kDec16 = 1797379200;

TEST(LogLine, RecognisesTheServersDownloadLinesOnly) {
  struct Case {
    std::string line;
    LogEvent event;
    std::string kind_label = {};
    uint32_t box = 0;
    std::optional<int64_t> time = std::nullopt;
  };
  const Case cases[] = {
      {"Begin uploading code to 192.168.2.170 (Wed Dec 16 21:50:42 2026) ...", LogEvent::begin,
       "code", 0xc0a802aa, kDec16 + 21 * 3600 + 50 * 60 + 42},
      {"Done uploading language 51 to 10.0.0.5 (Wed Dec 16 00:00:09 2026)", LogEvent::done,
       "language 51", 0x0a000005, kDec16 + 9},
      {"Done uploading language 51 to 10.0.0.5 (Wed Dec 16 00:00:09 2026)\r", LogEvent::done,
       "language 51", 0x0a000005, kDec16 + 9},
      {"Begin uploading language -150 to 10.0.0.5 (<time unknown>) ...", LogEvent::begin,
       "language -150", 0x0a000005},
      // A download line completing the open prefix of rejected control requests.
      {"Wed Dec 16 00:00:01 2026 10.0.0.7 <time unknown> 10.0.0.8 Begin uploading code to "
       "10.0.0.5 (Wed Dec 16 00:00:02 2026) ...",
       LogEvent::begin, "code", 0x0a000005, kDec16 + 2},
      {"Upgrade server ready...", LogEvent::server_ready},
      {"Upgrade server ready...\r", LogEvent::server_ready},
      {"", LogEvent::other},
      {"aa02a8c0: 12", LogEvent::other},
      {"Begin uploading code to 192.168.2.170 (Wed Dec 16 21:50:42 2026)", LogEvent::other},
      {"Begin uploading code to 192.168.2.300 (Wed Dec 16 21:50:42 2026) ...", LogEvent::other},
      {"Begin uploading firmware to 192.168.2.1 (Wed Dec 16 21:50:42 2026) ...", LogEvent::other},
      {"Begin uploading code to 192.168.2.1 (Xyz Dec 16 21:50:42 2026) ...", LogEvent::other},
      {"Done uploading code to 192.168.2.1 (Wed Dec 16 25:50:42 2026)", LogEvent::other},
      {" Begin uploading code to 192.168.2.1 (Wed Dec 16 21:50:42 2026) ...", LogEvent::other},
      // A box's own text inside a request's detail line is not a download line.
      {"Wed Dec 16 00:00:01 2026 10.0.0.7  H=00000201 S=1000 V=0202 T=00 'Done uploading code "
       "to 10.0.0.9 (Wed Dec 16 00:00:02 2026)'",
       LogEvent::other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const LogLine line = parse_log_line(c.line);
    EXPECT_EQ(line.event, c.event);
    EXPECT_EQ(line.kind_label, c.kind_label);
    EXPECT_EQ(line.box_address, c.box);
    EXPECT_EQ(line.time, c.time);
  }
}

TEST(LogTime, ReadsTheServersStampAndTheSinceForms) {
  EXPECT_EQ(parse_time_stamp("Thu Jan 01 00:00:00 1970"), 0);
  EXPECT_EQ(parse_time_stamp("Wed Dec 16 00:00:00 2026"), kDec16);
  EXPECT_EQ(parse_time_stamp("Sat Feb 29 12:00:00 2028"), int64_t{1835438400});
  EXPECT_EQ(parse_since("2026-12-16"), kDec16);
  EXPECT_EQ(parse_since("2026-12-16 08:30"), kDec16 + 8 * 3600 + 30 * 60);
  EXPECT_EQ(parse_since("2026-12-16T08:30:05"), kDec16 + 8 * 3600 + 30 * 60 + 5);
  for (const char* bad : {"", "2026-12", "2026-13-01", "2026-12-16 8:30", "16.12.2026",
                          "2026-12-16 08:30:05x", "2026-12-16X08:30"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_since(bad), std::nullopt);
  }
  EXPECT_EQ(parse_time_stamp("<time unknown>"), std::nullopt);
  EXPECT_EQ(parse_time_stamp("Wed Dec 16 00:00:00 2026 "), std::nullopt);
}

// A rollout of one firmware and one language pack to three boxes over a lossy link, as the
// server logs it with -quiet -d1: resent requests for block 0 and for the last block repeat the
// begin and done lines, box .22 gives up and starts again from block 0, and box .23 is still
// downloading when the log ends.
constexpr const char* kLossyRollout = R"(Using Host with IP: 192.168.2.1 as upgrade server
This machine IP: 192.168.2.1
Upgrade Server Port: 8000
Data stream 0 port: 8500
Data stream 1 port: 8501
image found: code -- corvana.h323.v2.3
image found: language 51 -- corvana.h323.v2.3

Using dialpad of your telephone (attached to your ATA box),
press ATA button to go to main menu, and enter:

	100#192*168*2*1*8000#	(to upgrade code)
	101#192*168*2*1*8000#	(to upgrade language 51)

-------------------------------------------

This program runs continuously; Press <ctrl>-c to abort.
Upgrade server ready...
Wed Dec 16 08:00:01 2026 192.168.2.21  H=00000201 S=1000 V=0202 T=00 ''
	-> <udp: 192.168.2.1 8500 123>
Begin uploading code to 192.168.2.21 (Wed Dec 16 08:00:02 2026) ...
Begin uploading code to 192.168.2.21 (Wed Dec 16 08:00:04 2026) ...
Wed Dec 16 08:00:05 2026 192.168.2.22  H=00000201 S=1000 V=0202 T=00 ''
	-> <udp: 192.168.2.1 8500 123>
Begin uploading code to 192.168.2.22 (Wed Dec 16 08:00:05 2026) ...
1502a8c0: invalid sum: hsum 0x0 != csum 0x10000
Done uploading code to 192.168.2.21 (Wed Dec 16 08:01:10 2026)
Done uploading code to 192.168.2.21 (Wed Dec 16 08:01:12 2026)
Done uploading code to 192.168.2.21 (Wed Dec 16 08:01:15 2026)
Begin uploading code to 192.168.2.22 (Wed Dec 16 08:01:30 2026) ...
Begin uploading code to 192.168.2.22 (Wed Dec 16 08:01:31 2026) ...
Done uploading code to 192.168.2.22 (Wed Dec 16 08:02:35 2026)
Wed Dec 16 08:03:00 2026 192.168.2.21  H=00000201 S=1000 V=0203 T=51 ''
	-> <udp: 192.168.2.1 8501 123>
Begin uploading language 51 to 192.168.2.21 (Wed Dec 16 08:03:01 2026) ...
Begin uploading language 51 to 192.168.2.21 (Wed Dec 16 08:03:03 2026) ...
Done uploading language 51 to 192.168.2.21 (Wed Dec 16 08:03:20 2026)
Done uploading language 51 to 192.168.2.21 (Wed Dec 16 08:03:21 2026)
Begin uploading code to 192.168.2.23 (Wed Dec 16 08:04:00 2026) ...
Begin uploading code to 192.168.2.23 (Wed Dec 16 08:04:02 2026) ...
)";

// Feeds `text` to a tally through a temporary file, as the program reads its inputs.
LogReport report_of(const std::string& text, std::optional<int64_t> since = std::nullopt) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), std::fclose);
  std::fwrite(text.data(), 1, text.size(), file.get());
  std::rewind(file.get());
  DownloadTally tally(since);
  EXPECT_TRUE(read_log(file.get(), tally));
  return tally.finish();
}

TEST(DownloadTally, ReportsRecordedLogsExactly) {
  struct Case {
    const char* name;
    std::string log;
    std::string table;
  };
  const Case cases[] = {
      {"lossy rollout", kLossyRollout,
       "BOX              KIND           BEGUN  COMPLETED  INCOMPLETE  TIME\n"
       "192.168.2.21     code               1          1           0  1m08s\n"
       "192.168.2.21     language 51        1          1           0  19s\n"
       "192.168.2.22     code               1          1           0  2m30s\n"
       "192.168.2.23     code               1          0           1\n"
       "total                               4          3           1\n"
       "\n"
       "40 lines: 9 begin, 6 done, 1 server starts, 24 other\n"
       "repeated begin lines: 5; repeated done lines: 3; done without a begin: 0\n"},
      {"normal rollout with two downloads by one box",
       "Upgrade server ready...\n"
       "Begin uploading code to 10.0.0.5 (Wed Dec 16 09:00:00 2026) ...\n"
       "Begin uploading code to 10.0.0.6 (Wed Dec 16 09:00:01 2026) ...\n"
       "Done uploading code to 10.0.0.6 (Wed Dec 16 09:00:59 2026)\n"
       "Done uploading code to 10.0.0.5 (Wed Dec 16 10:01:01 2026)\n"
       "Begin uploading code to 10.0.0.5 (Wed Dec 16 11:00:00 2026) ...\n"
       "Done uploading code to 10.0.0.5 (<time unknown>)\n",
       "BOX              KIND           BEGUN  COMPLETED  INCOMPLETE  TIME\n"
       "10.0.0.5         code               2          2           0  1h01m01s ?\n"
       "10.0.0.6         code               1          1           0  58s\n"
       "total                               3          3           0\n"
       "\n"
       "7 lines: 3 begin, 3 done, 1 server starts, 0 other\n"
       "repeated begin lines: 0; repeated done lines: 0; done without a begin: 0\n"},
      {"restart appending to the same log: the open download is incomplete, and the box "
       "finishing against the new server has no begin",
       "Upgrade server ready...\n"
       "Begin uploading code to 10.0.0.5 (Wed Dec 16 09:00:00 2026) ...\n"
       "Upgrade server ready...\n"
       "Done uploading code to 10.0.0.5 (Wed Dec 16 09:00:30 2026)\n"
       "Done uploading code to 10.0.0.5 (Wed Dec 16 09:00:31 2026)\n"
       "Begin uploading code to 10.0.0.5 (Wed Dec 16 09:05:00 2026) ...\n"
       "Done uploading code to 10.0.0.5 (Wed Dec 16 09:05:40 2026)\n",
       "BOX              KIND           BEGUN  COMPLETED  INCOMPLETE  TIME\n"
       "10.0.0.5         code               2          1           1  40s\n"
       "total                               2          1           1\n"
       "\n"
       "7 lines: 2 begin, 3 done, 2 server starts, 0 other\n"
       "repeated begin lines: 0; repeated done lines: 1; done without a begin: 1\n"},
      {"lines of unknown form among download lines, without a final line end",
       "velmorin version 2.0\n"
       "\x01\x02\xff garbage\n"
       "aa02a8c0: 0\n"
       "Begin uploading code to 10.0.0.5 (<time unknown>) ...\n"
       "Wed Dec 16 09:00:00 2026 10.0.0.5 \t-> <none>\n"
       "Done uploading code to 10.0.0.5 (<time unknown>)",
       "BOX              KIND           BEGUN  COMPLETED  INCOMPLETE  TIME\n"
       "10.0.0.5         code               1          1           0  ?\n"
       "total                               1          1           0\n"
       "\n"
       "6 lines: 1 begin, 1 done, 0 server starts, 4 other\n"
       "repeated begin lines: 0; repeated done lines: 0; done without a begin: 0\n"},
      {"empty file", "",
       "BOX              KIND           BEGUN  COMPLETED  INCOMPLETE  TIME\n"
       "total                               0          0           0\n"
       "\n"
       "0 lines: 0 begin, 0 done, 0 server starts, 0 other\n"
       "repeated begin lines: 0; repeated done lines: 0; done without a begin: 0\n"},
      {"a file that is not a log", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\nzz\n\n", 15),
       "BOX              KIND           BEGUN  COMPLETED  INCOMPLETE  TIME\n"
       "total                               0          0           0\n"
       "\n"
       "3 lines: 0 begin, 0 done, 0 server starts, 3 other\n"
       "repeated begin lines: 0; repeated done lines: 0; done without a begin: 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(report_table(report_of(c.log)), c.table);
  }
}

TEST(DownloadTally, MachineFormatsCarryTheSameFigures) {
  const LogReport report = report_of(kLossyRollout);
  EXPECT_EQ(report_csv(report),
            "box,kind,begun,completed,incomplete,done_without_begin,seconds\n"
            "192.168.2.21,code,1,1,0,0,68\n"
            "192.168.2.21,language 51,1,1,0,0,19\n"
            "192.168.2.22,code,1,1,0,0,150\n"
            "192.168.2.23,code,1,0,1,0,\n");
  const std::string json = report_json(report);
  EXPECT_NE(json.find(R"({
      "box": "192.168.2.22",
      "kind": "code",
      "begun": 1,
      "completed": 1,
      "incomplete": 0,
      "done_without_begin": 0,
      "seconds": [
        150
      ]
    })"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("totals": {
    "begun": 4,
    "completed": 3,
    "incomplete": 1,
    "done_without_begin": 0
  })"),
            std::string::npos)
      << json;
}

TEST(DownloadTally, SinceStartsCountingAtTheFirstDownloadLineAtOrAfterIt) {
  // From 08:01:30 on: the begin at 08:01:30 opens .22's download anew, and .21's dones that
  // follow its passed-over begin are a done without a begin and its repeat.
  const LogReport report = report_of(kLossyRollout, kDec16 + 8 * 3600 + 60 + 30);
  EXPECT_EQ(report.lines.before_since, 29);
  ASSERT_EQ(report.rows.size(), 3u);
  EXPECT_EQ(report.rows[1].kind_label, "code");
  EXPECT_EQ(report.rows[1].box_address, 0xc0a80216u);
  EXPECT_EQ(report.rows[1].seconds, std::vector<std::optional<int64_t>>{65});
  EXPECT_EQ(report.totals.begun, 3);
  EXPECT_EQ(report.totals.completed, 2);
  EXPECT_EQ(report.totals.incomplete, 1);
}

TEST(ReadLog, LinesAcrossChunkBoundariesAndOverlongLines) {
  // Enough lines that several straddle the reader's chunks, and one line too long to keep.
  const std::string begin = "Begin uploading code to 10.0.0.5 (Wed Dec 16 09:00:00 2026) ...\n";
  const std::string done = "Done uploading code to 10.0.0.5 (Wed Dec 16 09:00:07 2026)\n";
  std::string log;
  for (int i = 0; i < 2000; ++i) log += begin + done;
  log += std::string(kMaxLogLineBytes + 1, 'x') + "\n" + begin;
  log += std::string(3 * kMaxLogLineBytes, 'y');
  const LogReport report = report_of(log);
  EXPECT_EQ(report.lines.read, 4003);
  EXPECT_EQ(report.lines.other, 2);
  EXPECT_EQ(report.totals.completed, 2000);
  EXPECT_EQ(report.totals.incomplete, 1);
}

}  // namespace
}  // namespace velmorin::tools
