// The log reader: which lines are events (strictly what the server prints), the rule that turns
// repeated begin and done lines into downloads, each box's state, the honesty notes, the reports
// for recorded logs.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/calendar.h"
#include "common/text.h"
#include "image/image.h"
#include "protocol/protocol.h"
#include "protocol/rollout_plan.h"
#include "server/output.h"
#include "support/temp_dir.h"
#include "table/upgrade_table.h"
#include "tools/common/arguments.h"
#include "tools/logstat/logstat.h"
#include "tools/logstat/logstat_output.h"

namespace velmorin::tools {
namespace {

// Seconds of Wed Dec 16 2026 00:00:00 on the logs' clock.
constexpr int64_t kDec16 = 1797379200;
// Option numbers and the texts of the log are 50 apart: the lines of language 51 read back as
// option 101 and those of language -150 as -100. Code holds 100 itself, which is why the near
// misses below include "language 50", a text that would land on code's own number.
constexpr int32_t kCode = 100;
constexpr int32_t kLanguage51 = 101;

// The table runs the parser over accepted forms first and then over near misses, each off in one
// detail: a missing " ...", an address part of 300 or written 01, a weekday that does not fit the
// date, a second of 60. "Mon Feb 30 2026" is chosen with care: rolled over it would be 2 March
// 2026, which is a Monday, so the weekday alone could not reject it; the day has to be checked
// against its month.
TEST(LogLine, RecognisesExactlyTheServersLines) {
  struct Case {
    std::string line;
    LogEvent event;
    uint32_t address = 0;
    // Empty both for "<time unknown>" and for events that carry no time. For a download line that
    // completes an open prefix the expected time is the one in its brackets, 00:00:02, and not the
    // prefix's 00:00:01.
    std::optional<int64_t> time = std::nullopt;
    int32_t option_number = 0;
  };
  const Case cases[] = {
      {"Begin uploading code to 192.168.2.170 (Wed Dec 16 21:50:42 2026) ...", LogEvent::begin,
       0xc0a802aa, kDec16 + 21 * 3600 + 50 * 60 + 42, kCode},
      {"Done uploading language 51 to 10.0.0.5 (Wed Dec 16 00:00:09 2026)", LogEvent::done,
       0x0a000005, kDec16 + 9, kLanguage51},
      {"Done uploading language 51 to 10.0.0.5 (Wed Dec 16 00:00:09 2026)\r", LogEvent::done,
       0x0a000005, kDec16 + 9, kLanguage51},
      {"Begin uploading language -150 to 10.0.0.5 (<time unknown>) ...", LogEvent::begin,
       0x0a000005, std::nullopt, -100},
      {"Begin uploading code to 0.0.0.0 (<time unknown>) ...", LogEvent::begin, 0, std::nullopt,
       kCode},
      // A download line completing the open prefix of rejected control requests.
      {"Wed Dec 16 00:00:01 2026 10.0.0.7 <time unknown> 10.0.0.8 Begin uploading code to "
       "10.0.0.5 (Wed Dec 16 00:00:02 2026) ...",
       LogEvent::begin, 0x0a000005, kDec16 + 2, kCode},
      {"Upgrade server ready...", LogEvent::server_ready},
      {"Upgrade server ready...\r", LogEvent::server_ready},
      {"Wed Dec 16 00:00:01 2026 10.0.0.7  H=00000201 S=1000 V=0202 T=00 'box 1'",
       LogEvent::request, 0x0a000007, kDec16 + 1},
      {"Wed Dec 16 00:00:01 2026 10.0.0.7  H=00000201 S=1000 V=0202 T=-5 ''", LogEvent::request,
       0x0a000007, kDec16 + 1},
      {"\t-> <none>", LogEvent::answer},
      {"\t-> <testok>", LogEvent::answer},
      {"\t-> <udp: 192.168.2.1 8500 123>", LogEvent::answer},
      {"output blocked: 12 lines dropped", LogEvent::output_blocked},
      // Near misses are no events.
      {"", LogEvent::other},
      {"aa02a8c0: 12", LogEvent::other},
      {"Begin uploading code to 192.168.2.170 (Wed Dec 16 21:50:42 2026)", LogEvent::other},
      {"Begin uploading code to 192.168.2.300 (Wed Dec 16 21:50:42 2026) ...", LogEvent::other},
      {"Begin uploading code to 01.02.03.04 (Wed Dec 16 21:50:42 2026) ...", LogEvent::other},
      {"Begin uploading code to 1.2.3 (Wed Dec 16 21:50:42 2026) ...", LogEvent::other},
      {"Begin uploading firmware to 192.168.2.1 (Wed Dec 16 21:50:42 2026) ...", LogEvent::other},
      {"Begin uploading language -0 to 192.168.2.1 (Wed Dec 16 21:50:42 2026) ...",
       LogEvent::other},
      {"Begin uploading language 051 to 192.168.2.1 (Wed Dec 16 21:50:42 2026) ...",
       LogEvent::other},
      {"Begin uploading language 50 to 192.168.2.1 (Wed Dec 16 21:50:42 2026) ...",
       LogEvent::other},
      {"Begin uploading code to 192.168.2.1 (Xyz Dec 16 21:50:42 2026) ...", LogEvent::other},
      {"Done uploading code to 192.168.2.1 (Wed Dec 16 25:50:42 2026)", LogEvent::other},
      {"Done uploading code to 192.168.2.1 (Mon Feb 30 23:59:00 2026)", LogEvent::other},
      {"Done uploading code to 192.168.2.1 (Wed Dec 16 23:59:60 2026)", LogEvent::other},
      {"Done uploading code to 192.168.2.1 (Thu Dec 16 10:00:00 2026)", LogEvent::other},
      {" Begin uploading code to 192.168.2.1 (Wed Dec 16 21:50:42 2026) ...", LogEvent::other},
      {"Wed Dec 16 00:00:01 2026 10.0.0.7  H=00000201 S=1000 V=0202 T=0 ''", LogEvent::other},
      {"Wed Dec 16 00:00:01 2026 10.0.0.7  H=00000201 S=1000 V=0202 T=-0 ''", LogEvent::other},
      {"Wed Dec 16 00:00:01 2026 10.0.0.7  H=00000201 S=1000 V=0202 T=00 'open", LogEvent::other},
      {"Wed Dec 16 00:00:01 2026 10.0.0.7  H=0000020G S=1000 V=0202 T=00 ''", LogEvent::other},
      {"Wed Dec 16 00:00:01 2026 10.0.0.7  H=00000201 S=1000 V=0202 T=00 ", LogEvent::other},
      {" H=00000201 S=1000 V=0202 T=00 ''", LogEvent::other},  // no prefix to belong to
      {"\t-> <udp: 192.168.2.1 85000 123>", LogEvent::other},
      {"\t-> <maybe>", LogEvent::other},
      {"output blocked: 0 lines dropped", LogEvent::other},
      {"output blocked: -3 lines dropped", LogEvent::other},
      // A box's own text inside a request's detail line is not a download line.
      {"Wed Dec 16 00:00:01 2026 10.0.0.7  H=00000201 S=1000 V=0202 T=00 'Done uploading code "
       "to 10.0.0.9 (Wed Dec 16 00:00:02 2026)'",
       LogEvent::request, 0x0a000007, kDec16 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const LogLine line = parse_log_line(c.line);
    EXPECT_EQ(line.event, c.event);
    EXPECT_EQ(line.address, c.address);
    EXPECT_EQ(line.time, c.time);
    // The option number is compared for download lines alone. The cases for requests leave
    // option_number at its default without claiming anything about what the parser puts there.
    if (c.event == LogEvent::begin || c.event == LogEvent::done) {
      EXPECT_EQ(line.option_number, c.option_number);
    }
  }
  // A type printed as a signed number has to come back as the unsigned 32-bit kind the box sent:
  // -5 is 4294967291, or 0xfffffffb. The loop above does not compare hardware, software type,
  // version or kind, so they are checked here, together with the count of a loss notice and the
  // kind of an answer.
  const LogLine request =
      parse_log_line("Wed Dec 16 00:00:01 2026 10.0.0.7  H=00000201 S=1000 V=0202 T=-5 ''");
  EXPECT_EQ(request.hardware, 0x201u);
  EXPECT_EQ(request.software_type, 0x1000);
  EXPECT_EQ(request.version, 0x0202);
  EXPECT_EQ(request.kind, 0xfffffffbu);
  EXPECT_EQ(parse_log_line("output blocked: 12 lines dropped").dropped_lines, 12);
  EXPECT_EQ(parse_log_line("\t-> <udp: 192.168.2.1 8500 123>").answer, Answer::descriptor);
}

// The parser keeps a request's prefix in an object that the caller carries from line to line. A
// download line printed onto an open prefix is returned as its own event while the prefix waits in
// `open`; a detail that comes alone then takes address and time from there.
TEST(LogLine, ADetailPrintedAloneBelongsToThePrefixLeftOpen) {
  // The same object has to be passed with each line of one stream in order, since it is the sole
  // link between a prefix and a detail printed later.
  OpenPrefix open;
  const LogLine begin = parse_log_line_after(
      "Wed Dec 16 00:00:01 2026 10.0.0.7 Begin uploading code to 10.0.0.5 (Wed Dec 16 00:00:02 "
      "2026) ...",
      open);
  EXPECT_EQ(begin.event, LogEvent::begin);
  const LogLine request = parse_log_line_after(" H=00000201 S=1000 V=0202 T=00 ''", open);
  EXPECT_EQ(request.event, LogEvent::request);
  EXPECT_EQ(request.address, 0x0a000007u);
  EXPECT_EQ(request.time, kDec16 + 1);
  // Used once only.
  EXPECT_EQ(parse_log_line_after(" H=00000201 S=1000 V=0202 T=00 ''", open).event, LogEvent::other);
}

// Both readers return no value for text that is off in any detail tried here, trailing characters
// included, and do not round or roll over. A time that the server itself wrote as unknown gives
// the same empty result as a malformed one, so callers cannot tell the two apart by the result.
TEST(LogTime, ReadsTheServersStampAndTheSinceForms) {
  EXPECT_EQ(parse_time_stamp("Thu Jan 01 00:00:00 1970"), 0);
  EXPECT_EQ(parse_time_stamp("Wed Dec 16 00:00:00 2026"), kDec16);
  // 2028 is a leap year and 2029 is not. The rejected stamp names Thursday because 29 February
  // 2029 rolled over would be 1 March 2029, a Thursday: a reader that normalised the date first
  // and compared weekdays afterwards would accept it.
  EXPECT_EQ(parse_time_stamp("Tue Feb 29 12:00:00 2028"), int64_t{1835438400});
  EXPECT_EQ(parse_time_stamp("Thu Feb 29 12:00:00 2029"), std::nullopt);
  EXPECT_EQ(parse_since("2026-12-16"), kDec16);
  EXPECT_EQ(parse_since("2026-12-16 08:30"), kDec16 + 8 * 3600 + 30 * 60);
  EXPECT_EQ(parse_since("2026-12-16T08:30:05"), kDec16 + 8 * 3600 + 30 * 60 + 5);
  // The forms accepted are a date alone, or a date and a two-digit time of day with or without
  // seconds, joined by a space or a T. The bad texts each break one part: a month short, an hour
  // of one digit, another separator, a day that February lacks.
  for (const char* bad : {"", "2026-12", "2026-13-01", "2026-12-16 8:30", "16.12.2026",
                          "2026-12-16 08:30:05x", "2026-12-16X08:30", "2026-02-30"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_since(bad), std::nullopt);
  }
  EXPECT_EQ(parse_time_stamp("<time unknown>"), std::nullopt);
  EXPECT_EQ(parse_time_stamp("Wed Dec 16 00:00:00 2026 "), std::nullopt);
  // 3661 seconds are one hour, one minute and one second, so each part of the clock shows a 1 with
  // its leading zero and a mix-up of units would be seen.
  EXPECT_EQ(clock_text(kDec16 + 3661), "2026-12-16 01:01:01");
  EXPECT_EQ(clock_text(0), "1970-01-01 00:00:00");
}

// Feeds `text` to a tally as the program reads its inputs.
void feed(LogTally& tally, const std::string& text) {
  // The temporary file goes away when it is closed, and the deleter closes it when this function
  // returns. A real stream is used so that the tests pass through read_log and its handling of
  // chunks, overlong lines and a last line without an end.
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), std::fclose);
  // The size comes from the string, not from a terminating zero: some tests feed text that holds
  // zero bytes, and those have to reach the reader.
  std::fwrite(text.data(), 1, text.size(), file.get());
  // C requires a repositioning between writing to a stream and reading from it; this also puts the
  // reader at the start of the text.
  std::rewind(file.get());
  EXPECT_TRUE(read_log(file.get(), tally));
  // Ends the input after the last line. feed_server leaves this call out, and one of its tests
  // goes on adding lines after it has asked the tally for a figure.
  tally.finish();
}

// Takes any callable of the form (stream, tally). Writers with further parameters, such as
// write_json and write_metrics, are wrapped in a lambda that fixes them.
template <typename Write>
std::string written(const LogTally& tally, Write write) {
  std::ostringstream out;
  write(out, tally);
  return out.str();
}

std::string summary_of(const std::string& text) {
  LogTally tally;
  feed(tally, text);
  return written(tally, write_summary);
}

// What the server writes at -quiet -d1 for one datagram from `box`, judged by its own code, all
// on the one stream: a rejected request leaves its prefix open, an accepted one writes its whole
// request line and answer.
std::string server_lines(std::span<const uint8_t> datagram, uint32_t box, std::string stamp) {
  // The table is empty and shared by all calls, so a well-formed request is answered with no
  // upgrade and nothing a caller does can change that. The stamp's lambda refers to the parameter,
  // which suffices because the lines are complete when answer_control_request returns.
  static const UpgradeTable no_images;
  const ControlAnswer answer =
      answer_control_request(datagram, {box, 5000}, no_images, 1, [&stamp] { return stamp; });
  std::string text;
  for (const Message& line : answer.lines) text += line.text;
  return text;
}

// A loss notice can be printed onto one or more prefixes that rejected requests left open. It then
// counts the lines it names, and not the requests: "rejected + notice(3)" gives 3 dropped and no
// request. It also ends the prefixes, so a detail that follows it alone is another line.
TEST(LogLine, ALossNoticeCountsItsLinesAloneOrCompletingOpenRequestPrefixes) {
  const std::string stamp =
      format_time_stamp(calendar_time(*date_seconds(2026, 12, 16) + 8 * 3600));
  // Four bytes that are no valid request make the server's code reject the datagram, which is what
  // leaves a prefix without its detail in the text. The log lines are thus produced by the
  // server's code and not typed in by hand.
  const std::vector<uint8_t> junk{'j', 'u', 'n', 'k'};
  const std::vector<uint8_t> good = encode_control_request({0x201, 0x1000, 0x0202, 0, "box"});
  const std::string rejected = server_lines(junk, 0x01000005, stamp);
  const std::string rejected_untimed = server_lines(junk, 0x01000006, "<time unknown>");
  const std::string accepted = server_lines(good, 0x01000007, stamp);
  // The detail of a request printed alone, as when another message completed its prefix.
  const std::size_t detail_at = accepted.find(" H=");
  // Cuts the accepted request from " H=" up to and including its line end, which is what the + 1
  // adds. The answer line that follows in `accepted` is left behind.
  const std::string detail = accepted.substr(detail_at, accepted.find('\n') + 1 - detail_at);
  const auto notice = [](int lost_lines) { return output_blocked_notice(lost_lines) + "\n"; };
  // A download's begin line, which completes a prefix left open before it.
  ImageDescriptor image;
  // The body carries a block of zeros beyond the 10 bytes that count, and body_size has to name
  // the 10 alone. Resizing comes before index_blocks, which works on the body as it then stands.
  image.body.resize(10 + kBlockBytes, 0);
  image.body_size = 10;
  index_blocks(image);
  image.option_number = kCode;
  StreamAnswer download;
  answer_block_request(
      encode_block_request(0, kBlockBytes), {0x01000009, 5000}, image, 1,
      [&stamp] { return stamp; }, download);
  const std::string& begin_line = download.lines_before_send;
  struct Case {
    const char* name;
    std::string log;
    // The number of lines named by the notices, not the number of notices: the notice for two lost
    // lines in the fourth case adds 2.
    int64_t dropped;
    int64_t requests;
    int64_t other;
  };
  // The sixth case combines two rules. The begin line completes the first prefix and would leave
  // it waiting for its detail, as a download line does; the second prefix is then completed by the
  // notice. The detail after it finds neither: 0 requests and 1 other line. The last three cases
  // change one character or one part of a line, and then not even the notice's count may be taken.
  const Case cases[] = {
      {"a notice alone", notice(3), 3, 0, 0},
      {"the largest count a notice carries", notice(std::numeric_limits<int32_t>::max()),
       std::numeric_limits<int32_t>::max(), 0, 0},
      {"a rejected request's prefix completed by a notice", rejected + notice(3), 3, 0, 0},
      {"two rejected requests' prefixes, one without a time, completed by a notice",
       rejected + rejected_untimed + notice(2), 2, 0, 0},
      {"a detail alone after the notice belongs to no request", rejected + notice(3) + detail, 3, 0,
       1},
      {"nor to a prefix a download line completed before the notice",
       rejected + begin_line + server_lines(junk, 0x01000008, stamp) + notice(3) + detail, 3, 0, 1},
      {"a request after the notice counts", rejected + notice(3) + accepted, 3, 1, 0},
      // Near misses: nothing counted.
      {"a space too many before the notice", rejected + " " + notice(3), 0, 0, 1},
      {"text after the notice", rejected + output_blocked_notice(3) + ".\n", 0, 0, 1},
      {"a time stamp without an address", stamp + " " + notice(3), 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogTally tally;
    feed(tally, c.log);
    EXPECT_EQ(tally.lines().dropped, c.dropped) << c.log;
    EXPECT_EQ(tally.lines().requests, c.requests) << c.log;
    EXPECT_EQ(tally.lines().other, c.other) << c.log;
  }
}

// The seconds of a time of day on Dec 16 2026, and the server's stamp for it.
int64_t at(const char* time) { return *parse_since(std::string("2026-12-16 ") + time); }
std::string stamp_at(const char* time) { return format_time_stamp(calendar_time(at(time))); }
// Expects a well-formed dotted address; the optional is dereferenced unchecked, so a typing error
// in a test's address is undefined behaviour and not a failed check.
uint32_t address_of(const char* dotted) { return *parse_ipv4(dotted); }
// int64_t is long on some platforms and long long on others, while the "%lld" of the format
// strings takes exactly long long.
long long as_long(int64_t value) { return static_cast<long long>(value); }

// The lines of a request with its answer, written by the server's own formatters as it writes
// them with -quiet -d1. Without a name of its own, a box is known by its address.
std::string request(const char* time, const char* address, uint16_t version,
                    const std::string& answer, uint32_t kind = 0, uint32_t hardware = 0x201,
                    std::string_view text = "00000000 box") {
  // The detail line takes software type and version as one 32-bit number, type in the upper half:
  // version 0x0202 gives 0x10000202. The default text starts with 00000000, the name that stands
  // for no name, so these boxes are known by address; named() puts a real name there instead.
  return request_prefix(stamp_at(time), address_of(address)) +
         request_detail_line(hardware, uint32_t{0x1000} << 16 | version, kind, text) +
         answer_line(answer);
}
std::string download_line(const DownloadLineForm& form, const std::string& stamp,
                          const char* address, int32_t option_number) {
  // The stamp is passed as text so that callers can also give kUnknownTime. The line comes back
  // with its line end, as the server writes it; begin() and done() differ in the form alone.
  std::string line;
  append_download_line(line, form, option_number, address_of(address), stamp);
  return line;
}
std::string without_line_end(std::string line) {
  // Removes the last character whatever it is, so the line has to be non-empty and end in its line
  // feed. parse_log_line is given lines without that ending.
  line.pop_back();
  return line;
}
std::string begin(const char* time, const char* address, int32_t option_number = kCode) {
  return download_line(kBeginLine, stamp_at(time), address, option_number);
}
std::string done(const char* time, const char* address, int32_t option_number = kCode) {
  return download_line(kDoneLine, stamp_at(time), address, option_number);
}
// The answer that stands for an upgrade on offer. Its port, 8500, matters where start-up lines are
// in the log: the port in an answer is what ties the offer to an image and so to a version.
const std::string kOffer = encode_descriptor("10.0.0.99", 8500);
const std::string kNone(kNoUpgradeAnswer);
// The ready line carries no time and marks a start of the server. The stories use it to cut
// downloads that were open before it.
const std::string kReady = std::string(kServerReadyLine) + "\n";

// A rollout of one firmware and one language pack to three boxes over a lossy link, as the
// server logs it with -quiet -d1: resent requests for block 0 and for the last block repeat the
// begin and done lines, box .22 gives up and starts again from block 0, and box .23 is still
// downloading when the log ends. The start-up lines before it are no events.
const std::string kLossyRollout =
    std::string(R"(Using Host with IP: 192.168.2.1 as upgrade server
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
)") +
    std::string(kServerReadyLine) + "\n" +
    request("08:00:01", "192.168.2.21", 0x0202, encode_descriptor("192.168.2.1", 8500)) +
    begin("08:00:02", "192.168.2.21") + begin("08:00:04", "192.168.2.21") +
    request("08:00:05", "192.168.2.22", 0x0202, encode_descriptor("192.168.2.1", 8500)) +
    begin("08:00:05", "192.168.2.22") + "1502a8c0: invalid sum: hsum 0x0 != csum 0x10000\n" +
    done("08:01:10", "192.168.2.21") + done("08:01:12", "192.168.2.21") +
    done("08:01:15", "192.168.2.21") + begin("08:01:30", "192.168.2.22") +
    begin("08:01:31", "192.168.2.22") + done("08:02:35", "192.168.2.22") +
    request("08:03:00", "192.168.2.21", 0x0203, encode_descriptor("192.168.2.1", 8501), 51) +
    begin("08:03:01", "192.168.2.21", kLanguage51) +
    begin("08:03:03", "192.168.2.21", kLanguage51) + done("08:03:20", "192.168.2.21", kLanguage51) +
    done("08:03:21", "192.168.2.21", kLanguage51) + begin("08:04:00", "192.168.2.23") +
    begin("08:04:02", "192.168.2.23");

// A line read as one text, so that a whole event compares at once.
std::string described(const LogLine& line) {
  // An unknown time is written as -1, which no time in these tests equals. The name, the data port
  // and the dropped count are not in the text, so two events that compare equal here may still
  // differ in those; they have tests of their own.
  return format_text("event %d time %lld address %08x option %d H=%x S=%x V=%x T=%u answer %d",
                     static_cast<int>(line.event), line.time ? as_long(*line.time) : -1LL,
                     line.address, line.option_number, line.hardware, line.software_type,
                     line.version, line.kind, static_cast<int>(line.answer));
}

// The events of a log's text, read line by line as the reader reads a log.
std::vector<std::string> events_of(const std::string& text) {
  // One prefix state runs through the whole text, so lines that belong together across a line end
  // are joined as in a real log. Lines of no event are left out of the result, which lets the
  // tests list just the events they expect at any verbose level.
  OpenPrefix open;
  std::vector<std::string> events;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const LogLine parsed = parse_log_line_after(line, open);
    if (parsed.event != LogEvent::other) events.push_back(described(parsed));
  }
  return events;
}

// What the server writes at each verbose level, on the one stream of -quiet, reads back to what
// it was written for: each kind of answer (descriptors of any -h text), every kind's download
// lines, with and without a known time. The server's other lines (rejected requests, the
// blocks of -d2) are no events.
TEST(LogLine, ReadsBackWhatTheServerWritesAtEveryLevel) {
  constexpr uint32_t kBox = 0xc0a80215;  // 192.168.2.21
  const std::vector<uint8_t> junk{'j', 'u', 'n', 'k'};
  // Each level is run with a known and an unknown time, because the levels add lines between the
  // events and the unknown stamp has spaces and brackets of its own. The events expected are the
  // same at all three levels.
  for (const int level : {1, 2, 3}) {
    for (const std::optional<int64_t> time :
         {std::optional<int64_t>(at("08:00:00")), std::optional<int64_t>()}) {
      SCOPED_TRACE(format_text("-d%d, %s time", level, time ? "known" : "unknown"));
      // The same text stands in each stamp of a round, so the expected events need only one time:
      // the one given, or none.
      const std::string stamp =
          time ? format_time_stamp(calendar_time(*time)) : std::string(kUnknownTime);
      const TimeStamper now = [&stamp] { return stamp; };
      // Builds the expected event from the request that was sent and leaves the other fields at
      // their defaults. A value that a parser left in a field foreign to a request would show as a
      // difference when the texts are compared.
      const auto request_event = [&](const ControlRequest& request) {
        LogLine line;
        line.event = LogEvent::request;
        line.time = time;
        line.address = kBox;
        line.hardware = request.hardware;
        line.software_type = request.software_type;
        line.version = request.version;
        line.kind = request.kind;
        return described(line);
      };
      const auto answer_event = [](Answer answer) {
        LogLine line;
        line.event = LogEvent::answer;
        line.answer = answer;
        return described(line);
      };
      // A descriptor holds whatever text -h was given, including none or one with spaces. These
      // have to be read as descriptors too, or a box that was offered an upgrade would be taken
      // for one with an unreadable answer.
      for (const std::string address : {"192.168.2.1", "", "my host"}) {
        SCOPED_TRACE("-h" + address);
        UpgradeTable table;
        // One image, version 2.3, for boxes of any name. The first request below is on 2.2 and
        // gets the descriptor; the second is on 2.3 already and gets none.
        table.register_image(0, kWildcardName, 0x201, 0x1000, 0x0203,
                             encode_descriptor(address, 8500));
        struct Ask {
          ControlRequest request;
          Answer answer;
        };
        // The fourth request is the hard one: no image for its hardware, a kind that prints as -5,
        // and a text that looks like a download line and holds a line feed. Exactly two events are
        // expected for it, so that text may neither start a new line in the log nor be read as a
        // download.
        const Ask asks[] = {
            {{0x201, 0x1000, 0x0202, 0, "box 1"}, Answer::descriptor},
            {{0x201, 0x1000, 0x0203, 0, ""}, Answer::none},
            {{0x201, 0, 0, kTestKind, "test"}, Answer::testok},
            {{0x301, 0xffff, 0xffff, 0xfffffffb, "Done uploading code to 1.2.3.4 (x)\n"},
             Answer::none},
        };
        for (const Ask& ask : asks) {
          const ControlAnswer answer = answer_control_request(encode_control_request(ask.request),
                                                              {kBox, 5000}, table, level, now);
          std::string text;
          for (const Message& line : answer.lines) text += line.text;
          EXPECT_EQ(events_of(text), (std::vector<std::string>{request_event(ask.request),
                                                               answer_event(ask.answer)}))
              << text;
        }
      }
      const ControlAnswer rejected =
          answer_control_request(junk, {kBox, 5000}, UpgradeTable(), level, now);
      // Without this check the next expectation would also hold if the server printed nothing at
      // all.
      ASSERT_FALSE(rejected.lines.empty());
      std::string rejected_text;
      for (const Message& line : rejected.lines) rejected_text += line.text;
      EXPECT_EQ(events_of(rejected_text), std::vector<std::string>{}) << rejected_text;

      // The third option number lies at the edge of the range: 0x80000031 is -2147483599, and 50
      // less, as the language is printed, is -2147483649, one below what 32 bits can hold. The
      // printed text still has to read back to the same option number.
      for (const int32_t option : {kCode, kLanguage51, static_cast<int32_t>(0x80000031u)}) {
        SCOPED_TRACE(kind_label(option));
        ImageDescriptor image;
        // 1500 bytes make two blocks, so the request for block 0 brings the begin line and the one
        // for block 1 the done line. The extra block of zeros lies beyond body_size and is not
        // part of the image.
        image.body.resize(1500 + kBlockBytes, 0);
        image.body_size = 1500;
        index_blocks(image);
        image.option_number = option;
        std::string text;
        for (const uint16_t block : {uint16_t{0}, uint16_t{1}}) {
          StreamAnswer answer;
          answer_block_request(encode_block_request(block, kBlockBytes), {kBox, 5000}, image, level,
                               now, answer);
          // Lines before the send come first and those after it second, the order in which they
          // reach the log.
          text += answer.lines_before_send + answer.lines_after_send;
        }
        // A block request of four bytes is malformed. Whatever the server prints about it is
        // appended to the same text and must add no event to the two expected.
        StreamAnswer short_request;
        answer_block_request(junk, {kBox, 5000}, image, level, now, short_request);
        text += short_request.lines_before_send;
        LogLine begun;
        begun.event = LogEvent::begin;
        begun.time = time;
        begun.address = kBox;
        begun.option_number = option;
        LogLine completed = begun;
        completed.event = LogEvent::done;
        EXPECT_EQ(events_of(text),
                  (std::vector<std::string>{described(begun), described(completed)}))
            << text;
      }
    }
  }
}

// Declared ahead because the tests on box states use both functions before the place where they
// are defined.
std::map<std::string, std::map<std::string, std::string>> box_cells(const LogTally& tally);
std::string named(const char* time, const char* address, uint16_t version,
                  const std::string& answer, const char* name);

// Each story is a small log, and the state is judged after its last line. A box goes from offered
// to downloading to downloaded by its answer, begin and done lines; only its next request then
// tells whether the new version runs (upgraded) or the old one still does (flash_failed).
TEST(BoxState, EachStoryEndsInItsState) {
  struct Case {
    const char* name;
    std::string log;
    std::string state;  // of box 10.0.0.1
    // The version the box reported before its download, or the last one if it has downloaded
    // nothing. It is empty where the log starts after that request, as in the case of the rotated
    // log.
    std::string before;
    // Filled in when a box comes back with a request after its done. With no earlier version to
    // compare with, as in the last case, a known version after is not enough to call the box
    // upgraded, and it stays downloaded.
    std::string after;
  };
  // Time passes in a log only through its lines, so another box's request moves the clock on. A
  // download begun at 08:00:01 is still downloading when the last line is of 08:05:00, 299 seconds
  // later, and stalled at 08:10:01, exactly 600 seconds later. A restart stalls it at once,
  // whatever the time.
  const Case cases[] = {
      {"answered none", request("08:00:00", "10.0.0.1", 0x0203, kNone), "current", "2.3", ""},
      {"offered, then answered none",
       request("08:00:00", "10.0.0.1", 0x0202, kOffer) +
           request("08:01:00", "10.0.0.1", 0x0202, kNone),
       "current", "2.2", ""},
      {"given a descriptor of a server started with -h alone",
       request("08:00:00", "10.0.0.1", 0x0202, encode_descriptor("", 8500)), "offered", "2.2", ""},
      {"given a descriptor whose -h text holds spaces",
       request("08:00:00", "10.0.0.1", 0x0202, encode_descriptor("my host", 8500)), "offered",
       "2.2", ""},
      {"given a descriptor", request("08:00:00", "10.0.0.1", 0x0202, kOffer), "offered", "2.2", ""},
      {"begun, the log ends soon after",
       request("08:00:00", "10.0.0.1", 0x0202, kOffer) + begin("08:00:01", "10.0.0.1") +
           request("08:05:00", "10.0.0.2", 0x0202, kNone),
       "downloading", "2.2", ""},
      {"begun, no done for ten minutes",
       request("08:00:00", "10.0.0.1", 0x0202, kOffer) + begin("08:00:01", "10.0.0.1") +
           request("08:10:01", "10.0.0.2", 0x0202, kNone),
       "stalled", "2.2", ""},
      {"begun, and the server started again",
       request("08:00:00", "10.0.0.1", 0x0202, kOffer) + begin("08:00:01", "10.0.0.1") + kReady,
       "stalled", "2.2", ""},
      {"done, not back",
       request("08:00:00", "10.0.0.1", 0x0202, kOffer) + begin("08:00:01", "10.0.0.1") +
           done("08:01:00", "10.0.0.1"),
       "downloaded", "2.2", ""},
      {"done, back on another version",
       request("08:00:00", "10.0.0.1", 0x0202, kOffer) + begin("08:00:01", "10.0.0.1") +
           done("08:01:00", "10.0.0.1") + request("08:03:00", "10.0.0.1", 0x0203, kNone),
       "upgraded", "2.2", "2.3"},
      {"done, back on the same version and offered again",
       request("08:00:00", "10.0.0.1", 0x0202, kOffer) + begin("08:00:01", "10.0.0.1") +
           done("08:01:00", "10.0.0.1") + request("08:03:00", "10.0.0.1", 0x0202, kOffer),
       "flash_failed", "2.2", "2.2"},
      {"upgraded, then asked again and again on the new version",
       request("08:00:00", "10.0.0.1", 0x0202, kOffer) + begin("08:00:01", "10.0.0.1") +
           done("08:01:00", "10.0.0.1") + request("08:03:00", "10.0.0.1", 0x0203, kNone) +
           request("09:03:00", "10.0.0.1", 0x0203, kNone),
       "upgraded", "2.2", "2.3"},
      {"a lost done reply resent: still one download, then back upgraded",
       request("08:00:00", "10.0.0.1", 0x0202, kOffer) + begin("08:00:01", "10.0.0.1") +
           done("08:01:00", "10.0.0.1") + done("08:01:01", "10.0.0.1") +
           request("08:03:00", "10.0.0.1", 0x0203, kNone),
       "upgraded", "2.2", "2.3"},
      {"flash failed, then downloaded again and upgraded",
       request("08:00:00", "10.0.0.1", 0x0202, kOffer) + begin("08:00:01", "10.0.0.1") +
           done("08:01:00", "10.0.0.1") + request("08:03:00", "10.0.0.1", 0x0202, kOffer) +
           begin("08:03:01", "10.0.0.1") + done("08:04:00", "10.0.0.1") +
           request("08:06:00", "10.0.0.1", 0x0203, kNone),
       "upgraded", "2.2", "2.3"},
      {"a done at the top of a rotated log, then back upgraded",
       done("08:01:00", "10.0.0.1") + request("08:03:00", "10.0.0.1", 0x0203, kNone), "downloaded",
       "", "2.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogTally tally;
    feed(tally, c.log);
    const std::string csv = written(tally, write_boxes_csv);
    const std::size_t row = csv.find("\n10.0.0.1,");
    ASSERT_NE(row, std::string::npos) << csv;
    std::vector<std::string> fields;
    std::stringstream cells(csv.substr(row + 1, csv.find('\n', row + 1) - row - 1));
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
    // getline yields no cell after a final comma, so a row with empty cells at its end comes out
    // short. Filling up to 13 keeps the accesses below in range; cells 4, 5 and 6 are the state,
    // the version before and the version after.
    fields.resize(13);
    EXPECT_EQ(fields[4], c.state) << csv;
    EXPECT_EQ(fields[5], c.before) << csv;
    EXPECT_EQ(fields[6], c.after) << csv;
  }
}

// With a table of images given, a box that was answered with no upgrade can be judged further: the
// table has an image for hardware 0x201, so that box is up to date, and nothing for 0x301. Without
// a table both would be "current", as in the first story above.
TEST(BoxState, TheImagesTellUpToDateFromNoImage) {
  TallyOptions options;
  // The table has to be filled before the tally is made from the options.
  options.images.emplace().register_image(0, kWildcardName, 0x201, 0x1000, 0x0203, "");
  LogTally tally(options);
  feed(tally, request("08:00:00", "10.0.0.1", 0x0203, kNone) +
                  request("08:00:00", "10.0.0.2", 0x0203, "none", 0, 0x301));
  const std::string csv = written(tally, write_boxes_csv);
  EXPECT_NE(csv.find("10.0.0.1,0x00000201,0x1000,code,up_to_date,"), std::string::npos) << csv;
  EXPECT_NE(csv.find("10.0.0.2,0x00000301,0x1000,code,no_image,"), std::string::npos) << csv;
}

// The image is registered for the name SN-A and not for the wildcard. Two boxes with the same
// hardware and version therefore end differently, which shows that the lookup uses the name cut
// from the request's text.
TEST(BoxState, AnImageForOneBoxByNameCountsForThatBoxAlone) {
  TallyOptions options;
  options.images.emplace().register_image(0, "SN-A", 0x201, 0x1000, 0x0203, "");
  LogTally tally(options);
  feed(tally, named("08:00:00", "10.0.0.1", 0x0203, kNone, "SN-A") +
                  named("08:00:00", "10.0.0.2", 0x0203, kNone, "SN-B"));
  const auto boxes = box_cells(tally);
  EXPECT_EQ(boxes.at("SN-A code").at("state"), "up_to_date");
  EXPECT_EQ(boxes.at("SN-B code").at("state"), "no_image");
}

// A test request counts among the lines but makes no box. The request of kind 1 and the download
// lines of option 101 must meet in one row, language51, so that the address ends up with two
// boxes: one for code, still offered, and one for the language, downloaded.
TEST(BoxState, TestRequestsAreNoBoxesAndKindsAreBoxesOfTheirOwn) {
  LogTally tally;
  feed(tally, request("08:00:00", "10.0.0.1", 0x0000, std::string(kTestAnswer), kTestKind) +
                  request("08:00:00", "10.0.0.1", 0x0202, kOffer) +
                  request("08:00:00", "10.0.0.1", 0x0202, kOffer, 1) +
                  begin("08:00:01", "10.0.0.1", kLanguage51) +
                  done("08:00:09", "10.0.0.1", kLanguage51));
  EXPECT_EQ(tally.box_count(), 2u);
  EXPECT_EQ(tally.lines().testok_requests, 1);
  const std::string csv = written(tally, write_boxes_csv);
  EXPECT_NE(csv.find("10.0.0.1,0x00000201,0x1000,code,offered,"), std::string::npos) << csv;
  EXPECT_NE(csv.find("10.0.0.1,0x00000201,0x1000,language51,downloaded,"), std::string::npos)
      << csv;
}

// The notes state what the figures cannot show, so each case checks the note together with the
// shared mark and the number of boxes. An overlap is concluded from the downloads: a second
// request during a download is not enough, since one box may ask again after a cut.
TEST(Honesty, TheReportSaysWhatItCannotCount) {
  struct Case {
    const char* name;
    std::string log;
    std::string note;  // empty: no note but the one on time stamps
    bool shared;
    std::size_t boxes;
  };
  // The third and fourth cases differ in their endings. Both have a second request and begin while
  // a download is open; with two dones five seconds apart two downloads must have run together,
  // whereas with a single done one box started over and no note on sharing may appear.
  const Case cases[] = {
      {"lines lost",
       request("08:00:00", "10.0.0.1", 0x0202, kOffer) + output_blocked_notice(17) + "\n",
       "note: the log is missing 17 lines (the server's output was blocked): every count is a "
       "lower bound\n",
       false, 1},
      {"two hardware codes behind one address",
       request("08:00:00", "10.0.0.1", 0x0202, kOffer) + begin("08:00:01", "10.0.0.1") +
           request("08:00:02", "10.0.0.1", 0x0202, kOffer, 0, 0x301) + done("08:01:00", "10.0.0.1"),
       "note: downloads overlapped at 1 addresses, so several boxes are behind each and their "
       "counts are merged: 10.0.0.1 code\n",
       true, 2},
      {"a load test from one host: a request while a download is open, then two dones apart",
       request("08:00:00", "10.0.0.1", 0x0202, kOffer) + begin("08:00:01", "10.0.0.1") +
           request("08:00:05", "10.0.0.1", 0x0202, kOffer) + begin("08:00:05", "10.0.0.1") +
           done("08:01:00", "10.0.0.1") + done("08:01:05", "10.0.0.1"),
       "note: downloads overlapped at 1 addresses", true, 1},
      {"a box asking again after its download was cut is no second box",
       request("08:00:00", "10.0.0.1", 0x0202, kOffer) + begin("08:00:01", "10.0.0.1") +
           request("08:00:30", "10.0.0.1", 0x0202, kOffer) + begin("08:00:31", "10.0.0.1") +
           done("08:01:00", "10.0.0.1"),
       "", false, 1},
      {"no request lines", begin("08:00:01", "10.0.0.1") + done("08:01:00", "10.0.0.1"),
       "note: the log holds no control requests (the server writes them at -d1, into its log "
       "with -quiet): boxes are known by address and kind only, and current, offered, upgraded "
       "and flash failed cannot be told\n",
       false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogTally tally;
    feed(tally, c.log);
    const std::string summary = written(tally, write_summary);
    if (c.note.empty()) {
      // The note on time stamps is there in this case too, so one note means that none was added.
      EXPECT_EQ(report_notes(tally).size(), 1u) << summary;
    } else {
      EXPECT_NE(summary.find(c.note), std::string::npos) << summary;
    }
    const auto rows = tally.download_rows();
    // The first case has an offer but no download, hence the check for an empty list before its
    // first row is looked at.
    EXPECT_EQ(!rows.empty() && rows.front()->shared, c.shared);
    EXPECT_EQ(tally.box_count(), c.boxes);
  }
}

// The same story is told with and without foreign lines around and inside it, and the box's row
// has to come out identical. The foreign lines imitate the server's: download lines cut off in the
// middle, one behind control bytes, one quoted inside a box's own text, and answers that belong to
// no request.
TEST(Honesty, HostileLinesChangeNoCount) {
  const std::string log = request("08:00:00", "10.0.0.1", 0x0202, kOffer) +
                          begin("08:00:01", "10.0.0.1") + done("08:01:00", "10.0.0.1");
  const std::string hostile[] = {
      std::string(100000, 'A') + "\n",
      std::string(1, '\0') +
          "\x01\xff\xfe Done uploading code to 10.0.0.1 (Wed Dec 16 08:01:00 2026)\n",
      "Done uploading code to 10.0.0.1 (Wed Dec 16 08:01\n",
      "Begin uploading code to 10.0.0.1 (Wed Dec 16 08:0\n",
      "Wed Dec 16 08:00:00 2026 10.0.0.9  H=00000201 S=1000 V=0202 T=00 '\\x0aDone uploading "
      "code to 10.0.0.1 (Wed Dec 16 08:01:00 2026)\\x0a'\n",
      "\t-> <none>\n\t-> <none>\n",
      "\x1b[2J\r\n",
  };
  LogTally plain;
  feed(plain, log);
  for (const std::string& bad : hostile) {
    SCOPED_TRACE(bad.substr(0, 60));
    LogTally tally;
    // Before, inside and after the story; the last one has no line end.
    feed(tally, bad + request("08:00:00", "10.0.0.1", 0x0202, kOffer) + bad +
                    begin("08:00:01", "10.0.0.1") + done("08:01:00", "10.0.0.1") + bad);
    const auto box_row = [](const std::string& csv) {
      const std::size_t row = csv.find("\n10.0.0.1,");
      return csv.substr(row, csv.find('\n', row + 1) - row);
    };
    EXPECT_EQ(box_row(written(tally, write_boxes_csv)), box_row(written(plain, write_boxes_csv)));
    EXPECT_EQ(tally.totals().completed, 1);
    // One begin and one done line, both from the story. A foreign line accepted as a download line
    // would raise this sum even if the box's row happened to stay the same.
    EXPECT_EQ(tally.lines().begin + tally.lines().done, 2);
  }
}

// Repeated lines are counted as repeats and change neither the number of downloads nor their
// times. In the lossy rollout box .22 starts again at 08:01:30, but its time runs from the first
// begin at 08:00:05 to the done at 08:02:35, 150 seconds or 2m30s. Box .21 is timed to its first
// done at 08:01:10, 68 seconds, not to the repeats.
TEST(DownloadTally, ReportsRecordedLogsExactly) {
  struct Case {
    const char* name;
    std::string log;
    std::string table;
  };
  // After a restart, a done whose begin was cut off is counted on its own and completes nothing:
  // the third log has 2 begun, 1 completed and 1 done without a begin. In the fourth, an answer
  // completes an open prefix; it counts as an answer, but the prefix's 09:00:00 is not taken as a
  // time of the log. The length 15 in the last log keeps its zero bytes in the string.
  const Case cases[] = {
      {"lossy rollout", kLossyRollout,
       "BOX              KIND           BEGUN  COMPLETED  INCOMPLETE  TIME\n"
       "192.168.2.21     code               1          1           0  1m08s\n"
       "192.168.2.21     language 51        1          1           0  19s\n"
       "192.168.2.22     code               1          1           0  2m30s\n"
       "192.168.2.23     code               1          0           1\n"
       "total                               4          3           1\n"
       "\n"
       "40 lines: 9 begin, 6 done, 3 requests, 3 answers, 1 server starts, 18 other\n"
       "repeated begin lines: 5; repeated done lines: 3; done without a begin: 0\n"
       "last line read: 2026-12-16 08:04:02; stalls judged on the log's last time\n"},
      {"normal rollout with two downloads by one box",
       kReady + begin("09:00:00", "10.0.0.5") + begin("09:00:01", "10.0.0.6") +
           done("09:00:59", "10.0.0.6") + done("10:01:01", "10.0.0.5") +
           begin("11:00:00", "10.0.0.5") +
           download_line(kDoneLine, std::string(kUnknownTime), "10.0.0.5", kCode),
       "BOX              KIND           BEGUN  COMPLETED  INCOMPLETE  TIME\n"
       "10.0.0.5         code               2          2           0  1h01m01s ?\n"
       "10.0.0.6         code               1          1           0  58s\n"
       "total                               3          3           0\n"
       "\n"
       "7 lines: 3 begin, 3 done, 0 requests, 0 answers, 1 server starts, 0 other\n"
       "repeated begin lines: 0; repeated done lines: 0; done without a begin: 0\n"
       "last line read: 2026-12-16 11:00:00; stalls judged on the log's last time\n"},
      {"restart appending to the same log: the open download is incomplete, and the box "
       "finishing against the new server has no begin",
       kReady + begin("09:00:00", "10.0.0.5") + kReady + done("09:00:30", "10.0.0.5") +
           done("09:00:31", "10.0.0.5") + begin("09:05:00", "10.0.0.5") +
           done("09:05:40", "10.0.0.5"),
       "BOX              KIND           BEGUN  COMPLETED  INCOMPLETE  TIME\n"
       "10.0.0.5         code               2          1           1  40s\n"
       "total                               2          1           1\n"
       "\n"
       "7 lines: 2 begin, 3 done, 0 requests, 0 answers, 2 server starts, 0 other\n"
       "repeated begin lines: 0; repeated done lines: 1; done without a begin: 1\n"
       "last line read: 2026-12-16 09:05:40; stalls judged on the log's last time\n"},
      {"lines of unknown form among download lines, without a final line end",
       "velmorin version 2.0\n"
       "\x01\x02\xff garbage\n"
       "aa02a8c0: 0\n" +
           download_line(kBeginLine, std::string(kUnknownTime), "10.0.0.5", kCode) +
           request_prefix(stamp_at("09:00:00"), address_of("10.0.0.5")) + answer_line(kNone) +
           without_line_end(download_line(kDoneLine, std::string(kUnknownTime), "10.0.0.5", kCode)),
       "BOX              KIND           BEGUN  COMPLETED  INCOMPLETE  TIME\n"
       "10.0.0.5         code               1          1           0  ?\n"
       "total                               1          1           0\n"
       "\n"
       "6 lines: 1 begin, 1 done, 0 requests, 1 answers, 0 server starts, 3 other\n"
       "repeated begin lines: 0; repeated done lines: 0; done without a begin: 0\n"
       "last line read: none with a time; stalls judged on the log's last time\n"},
      {"empty file", "",
       "BOX              KIND           BEGUN  COMPLETED  INCOMPLETE  TIME\n"
       "total                               0          0           0\n"
       "\n"
       "0 lines: 0 begin, 0 done, 0 requests, 0 answers, 0 server starts, 0 other\n"
       "repeated begin lines: 0; repeated done lines: 0; done without a begin: 0\n"
       "last line read: none with a time; stalls judged on the log's last time\n"},
      {"a file that is not a log",
       std::string("\x7f"
                   "ELF\x02\x01\x01\0\0\0\nzz\n\n",
                   15),
       "BOX              KIND           BEGUN  COMPLETED  INCOMPLETE  TIME\n"
       "total                               0          0           0\n"
       "\n"
       "3 lines: 0 begin, 0 done, 0 requests, 0 answers, 0 server starts, 3 other\n"
       "repeated begin lines: 0; repeated done lines: 0; done without a begin: 0\n"
       "last line read: none with a time; stalls judged on the log's last time\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The downloads and the lines read; the boxes per state follow.
    const std::string summary = summary_of(c.log);
    EXPECT_EQ(summary.substr(0, c.table.size()), c.table);
    // The states must follow directly after the expected text. This shows that the comparison
    // above covered the first part of the summary to its end, and that no further line stands
    // between the two.
    EXPECT_EQ(summary.substr(c.table.size(), 7), "\nSTATE ");
  }
}

// The figures are those of the table for the same log, with times in seconds: 68, 19 and 150. Box
// .23 never finished, so its shortest and longest times are empty cells and not zeros.
TEST(DownloadTally, MachineFormatsCarryTheSameFigures) {
  LogTally tally;
  feed(tally, kLossyRollout);
  EXPECT_EQ(written(tally, write_downloads_csv),
            "box,kind,begun,completed,incomplete,done_without_begin,seconds_min,seconds_max,"
            "shared_address,server\n"
            "192.168.2.21,code,1,1,0,0,68,68,no,\n"
            "192.168.2.21,language51,1,1,0,0,19,19,no,\n"
            "192.168.2.22,code,1,1,0,0,150,150,no,\n"
            "192.168.2.23,code,1,0,1,0,,,no,\n");
  const auto json = nlohmann::json::parse(
      written(tally, [](std::ostream& out, const LogTally& t) { write_json(out, t, true); }));
  EXPECT_EQ(json["downloads"].size(), 4u);
  EXPECT_EQ(json["downloads"][2]["box"], "192.168.2.22");
  EXPECT_EQ(json["downloads"][2]["seconds_max"], 150);
  EXPECT_EQ(json["totals"]["completed"], 3);
  EXPECT_EQ(json["totals"]["incomplete"], 1);
  // Box .21 does send a request with version 2.3 after its code download, but that request is for
  // the language, a different kind. It says nothing about the code box, which therefore stays
  // downloaded, as the first box's state below shows.
  EXPECT_EQ(json["states"]["upgraded"], 0);
  EXPECT_EQ(json["boxes"].size(), 4u);  // .21 for code and language, .22 and .23 for code
  EXPECT_EQ(json["boxes"][0]["state"], "downloaded");
  EXPECT_EQ(json["lower_bound"], false);
}

TEST(DownloadTally, SinceStartsCountingAtTheFirstDownloadLineAtOrAfterIt) {
  // From 08:01:30 on: the begin at 08:01:30 opens .22's download anew, and .21's dones that
  // follow its passed-over begin are a done without a begin and its repeat.
  TallyOptions options;
  // 08:01:30 on the day of the logs: eight hours, one minute and thirty seconds after midnight. It
  // is the exact time of box .22's second begin, so the test also fixes that the limit itself is
  // included.
  options.since = kDec16 + 8 * 3600 + 60 + 30;
  LogTally tally(options);
  feed(tally, kLossyRollout);
  // The start-up lines are read whatever the time: they name the images the server offers.
  EXPECT_EQ(tally.lines().before_since, 25);
  // Three rows remain: the language of .21, the code of .22 and the code of .23. The code download
  // of .21 was over by 08:01:15 and has no row at all.
  const auto rows = tally.download_rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1]->option_number, kCode);
  EXPECT_EQ(rows[1]->address, 0xc0a80216u);
  // From 08:01:30 to 08:02:35. With the whole log the same download takes 150 seconds, because
  // there the begin at 08:00:05 opened it.
  EXPECT_EQ(rows[1]->seconds_min, 65);
  EXPECT_EQ(tally.totals().begun, 3);
  EXPECT_EQ(tally.totals().completed, 2);
  EXPECT_EQ(tally.totals().incomplete, 1);
}

// The boxes of a tally by their CSV rows: the cells of each, keyed by name or address.
std::map<std::string, std::map<std::string, std::string>> box_cells(const LogTally& tally) {
  // Cells are found by the names in the heading, so the tests that use this map do not depend on
  // the order of the columns. Cells are split at each comma, without regard to quotes, which suits
  // the names used in these tests.
  std::istringstream csv(written(tally, write_boxes_csv));
  std::string line;
  std::getline(csv, line);
  std::vector<std::string> keys;
  std::stringstream heading(line);
  for (std::string key; std::getline(heading, key, ',');) keys.push_back(key);
  std::map<std::string, std::map<std::string, std::string>> boxes;
  while (std::getline(csv, line)) {
    std::map<std::string, std::string> cells;
    std::stringstream row(line);
    std::size_t at = 0;
    // The bound on `at` keeps a row with more cells than the heading from reading past the keys.
    // An empty cell at the very end of a row is not delivered by getline, so its key is missing
    // from the map instead of holding an empty text.
    for (std::string cell; std::getline(row, cell, ',') && at < keys.size(); ++at) {
      cells[keys[at]] = cell;
    }
    // A box with a name is keyed by it, since its address may change or be shared; the others are
    // keyed by address. The kind is appended because one box has a row for each kind, giving keys
    // such as "SN-A code". Two rows with equal keys would overwrite each other, which is why
    // callers also compare the number of boxes.
    const std::string who = cells["name"].empty() ? cells["box"] : cells["name"];
    boxes[who + " " + cells["kind"]] = cells;
  }
  return boxes;
}

std::string named(const char* time, const char* address, uint16_t version,
                  const std::string& answer, const char* name) {
  // The name ends at the first blank of the text, so "SN-A lab bench" comes from the box SN-A and
  // the rest is free text.
  return request(time, address, version, answer, 0, 0x201, std::string(name) + " lab bench");
}

// Each story, told in the order of the box's own requests, and the state and flags its box ends
// in: repeats and late copies change nothing, boxes behind one address are told apart by name,
// and what cannot be told apart is marked merged.
TEST(BoxStory, RepeatsLateCopiesAndSharedAddresses) {
  struct Expected {
    std::string box;  // name or address, and kind
    std::string state;
    // Set when the row may stand for several boxes whose downloads could not be told apart. It is
    // independent of `shared`: one name asking from two addresses at once is merged without any
    // address being shared.
    std::string merged = "no";
    // Set when more than one box was seen behind the address. Named boxes that download one after
    // another are shared but not merged, because each done can be given to the one box with a
    // download open.
    std::string shared = "no";
    std::string begun = "";  // downloads begun; empty: not checked
  };
  struct Case {
    const char* name;
    std::string log;
    std::vector<Expected> boxes;
  };
  // The common start of many stories: the done at 08:01:00 opens the short window in which a
  // request with the old version may still be a late copy. The cases then differ in the seconds
  // that follow.
  const std::string offered = request("08:00:00", "10.0.0.1", 0x0202, kOffer) +
                              begin("08:00:01", "10.0.0.1") + done("08:01:00", "10.0.0.1");
  // The window's edge lies between two cases: a request on the old version at 08:01:01, one second
  // after the done, is a late copy, and at 08:01:02 it is a flash failure. In the case of three
  // boxes downloading together the dones carry an address and no name, so who finished is open;
  // SN-A alone is certain, because it comes back on a new version.
  const Case cases[] = {
      {"a begin repeated after the done, with no answer since, is no new download",
       offered + begin("08:01:01", "10.0.0.1"),
       {{"10.0.0.1 code", "downloaded"}}},
      {"nor after the box came back upgraded",
       offered + request("08:03:00", "10.0.0.1", 0x0203, kNone) + begin("08:03:01", "10.0.0.1"),
       {{"10.0.0.1 code", "upgraded"}}},
      {"a late copy of the first request within the window after the done",
       offered + request("08:01:01", "10.0.0.1", 0x0202, kOffer) +
           request("08:01:30", "10.0.0.1", 0x0203, kNone),
       {{"10.0.0.1 code", "upgraded"}}},
      {"late copies of the request and of block 0's request after the done, then back on the "
       "same version",
       offered + done("08:01:00", "10.0.0.1") + request("08:01:00", "10.0.0.1", 0x0202, kOffer) +
           begin("08:01:00", "10.0.0.1") + request("08:01:05", "10.0.0.1", 0x0202, kOffer),
       {{"10.0.0.1 code", "flash_failed", "no", "no", "1"}}},
      // Without a name, the box that downloads again may as well be another box behind the
      // address: the row stands for both.
      {"an unnamed box that asks again at once and downloads again is no late copy, but merged",
       offered + request("08:01:01", "10.0.0.1", 0x0202, kOffer) + begin("08:01:01", "10.0.0.1") +
           done("08:02:00", "10.0.0.1") + request("08:02:00", "10.0.0.1", 0x0202, kOffer) +
           begin("08:02:00", "10.0.0.1") + done("08:02:30", "10.0.0.1"),
       {{"10.0.0.1 code", "downloaded", "yes", "yes", "3"}}},
      {"nor when the log shows its request before the done of the download before",
       request("08:00:00", "10.0.0.1", 0x0202, kOffer) + begin("08:00:00", "10.0.0.1") +
           request("08:00:00", "10.0.0.1", 0x0202, kOffer) + done("08:00:00", "10.0.0.1") +
           begin("08:00:00", "10.0.0.1") + done("08:00:00", "10.0.0.1"),
       {{"10.0.0.1 code", "downloaded", "yes", "yes", "2"}}},
      {"nor when each next request comes before the done of the download before",
       request("08:00:00", "10.0.0.1", 0x0202, kOffer) + begin("08:00:00", "10.0.0.1") +
           request("08:00:00", "10.0.0.1", 0x0202, kOffer) + done("08:00:00", "10.0.0.1") +
           begin("08:00:00", "10.0.0.1") + request("08:00:00", "10.0.0.1", 0x0202, kOffer) +
           done("08:00:00", "10.0.0.1") + begin("08:00:00", "10.0.0.1") +
           done("08:00:00", "10.0.0.1"),
       {{"10.0.0.1 code", "downloaded", "yes", "yes", "3"}}},
      {"the same version after the window is a flash failure",
       offered + request("08:01:02", "10.0.0.1", 0x0202, kOffer),
       {{"10.0.0.1 code", "flash_failed"}}},
      {"a copy of the request during the download, then the done repeated: no shared address",
       request("08:00:00", "10.0.0.1", 0x0202, kOffer) + begin("08:00:00", "10.0.0.1") +
           request("08:00:01", "10.0.0.1", 0x0202, kOffer) + done("08:01:00", "10.0.0.1") +
           done("08:01:05", "10.0.0.1") + request("08:02:00", "10.0.0.1", 0x0203, kNone),
       {{"10.0.0.1 code", "upgraded"}}},
      {"named boxes behind one address, one after another: each its own story",
       named("08:00:00", "10.0.0.1", 0x0202, kOffer, "SN-A") + begin("08:00:01", "10.0.0.1") +
           done("08:01:00", "10.0.0.1") + named("08:02:00", "10.0.0.1", 0x0202, kOffer, "SN-B") +
           begin("08:02:01", "10.0.0.1") + done("08:03:00", "10.0.0.1") +
           named("08:04:00", "10.0.0.1", 0x0202, kOffer, "SN-C") + begin("08:04:01", "10.0.0.1") +
           named("08:05:00", "10.0.0.1", 0x0203, kNone, "SN-A") +
           named("08:06:00", "10.0.0.1", 0x0202, kOffer, "SN-B"),
       {{"SN-A code", "upgraded", "no", "yes"},
        {"SN-B code", "flash_failed", "no", "yes"},
        {"SN-C code", "downloading", "no", "yes"}}},
      {"named boxes downloading together: the one back on a new version is upgraded, the "
       "others' downloads are merged",
       named("08:00:00", "10.0.0.1", 0x0202, kOffer, "SN-A") + begin("08:00:01", "10.0.0.1") +
           named("08:00:10", "10.0.0.1", 0x0202, kOffer, "SN-B") + begin("08:00:11", "10.0.0.1") +
           named("08:00:20", "10.0.0.1", 0x0202, kOffer, "SN-C") + begin("08:00:21", "10.0.0.1") +
           done("08:01:00", "10.0.0.1") + done("08:01:10", "10.0.0.1") +
           named("08:03:00", "10.0.0.1", 0x0203, kNone, "SN-A") +
           named("08:03:10", "10.0.0.1", 0x0202, kOffer, "SN-B"),
       {{"SN-A code", "upgraded", "no", "yes"},
        {"SN-B code", "flash_failed", "yes", "yes"},
        {"SN-C code", "downloading", "yes", "yes"}}},
      {"one name from two addresses at once is several boxes: merged",
       named("08:00:00", "10.0.0.1", 0x0202, kOffer, "SN-A") + begin("08:00:01", "10.0.0.1") +
           named("08:00:30", "10.0.0.2", 0x0202, kOffer, "SN-A") + begin("08:00:31", "10.0.0.2") +
           done("08:01:00", "10.0.0.1"),
       {{"SN-A code", "downloaded", "yes"}}},
      {"a named box keeps its story from another address",
       named("08:00:00", "10.0.0.1", 0x0202, kOffer, "SN-A") + begin("08:00:01", "10.0.0.1") +
           done("08:01:00", "10.0.0.1") + named("08:03:00", "10.0.0.7", 0x0203, kNone, "SN-A"),
       {{"SN-A code", "upgraded"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogTally tally;
    feed(tally, c.log);
    const auto boxes = box_cells(tally);
    // Compared before the single rows, so that a box split in two or two boxes joined in one is
    // reported with the whole table.
    EXPECT_EQ(boxes.size(), c.boxes.size()) << written(tally, write_boxes_csv);
    for (const Expected& expected : c.boxes) {
      SCOPED_TRACE(expected.box);
      // Stops here when the box is missing; the at() below would otherwise throw and hide which
      // story failed.
      ASSERT_EQ(boxes.count(expected.box), 1u) << written(tally, write_boxes_csv);
      const auto& cells = boxes.at(expected.box);
      EXPECT_EQ(cells.at("state"), expected.state);
      EXPECT_EQ(cells.at("merged"), expected.merged);
      EXPECT_EQ(cells.at("shared_address"), expected.shared);
      if (!expected.begun.empty()) {
        EXPECT_EQ(cells.at("downloads_begun"), expected.begun);
      }
    }
    // The begun and completed of the rows add up.
    EXPECT_LE(tally.totals().completed, tally.totals().begun);
  }
}

// A row that stands for three boxes looks like one box that upgraded, a share of 100%. The summary
// may not print that share bare: it has to name the uncertain boxes inside the same brackets.
TEST(BoxStory, BoxesWithoutNamesBehindOneAddressAreFlaggedNeverAClean100Percent) {
  // Three boxes reporting the wildcard name from one address: to the log one box.
  LogTally tally;
  // Three requests and begins, ten seconds apart, are followed by three dones, also ten seconds
  // apart. Dones so far apart are not resent replies, so the downloads overlapped. Only one
  // request on the new version follows, which cannot speak for three boxes.
  feed(tally, request("08:00:00", "10.0.0.1", 0x0202, kOffer) + begin("08:00:01", "10.0.0.1") +
                  request("08:00:10", "10.0.0.1", 0x0202, kOffer) + begin("08:00:11", "10.0.0.1") +
                  request("08:00:20", "10.0.0.1", 0x0202, kOffer) + begin("08:00:21", "10.0.0.1") +
                  done("08:01:00", "10.0.0.1") + done("08:01:10", "10.0.0.1") +
                  done("08:01:20", "10.0.0.1") + request("08:03:00", "10.0.0.1", 0x0203, kNone));
  const auto boxes = box_cells(tally);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes.begin()->second.at("shared_address"), "yes");
  EXPECT_EQ(boxes.begin()->second.at("merged"), "yes");
  const std::string summary = written(tally, write_summary);
  // The closing bracket is part of the searched text: "(100.0%)" must not occur, while "(100.0%;
  // uncertain: ..." is required below.
  EXPECT_EQ(summary.find("(100.0%)"), std::string::npos) << summary;
  EXPECT_NE(summary.find("downloads overlapped at 1 addresses"), std::string::npos) << summary;
  EXPECT_NE(summary.find("(100.0%; uncertain: 1 of them merged behind shared addresses)"),
            std::string::npos)
      << summary;
  // The same situation with two boxes and no request after the dones. The row has to be marked
  // merged by the overlap itself, before any box is back.
  LogTally before_back;
  feed(before_back,
       request("08:00:00", "10.0.0.1", 0x0202, kOffer) + begin("08:00:01", "10.0.0.1") +
           request("08:00:10", "10.0.0.1", 0x0202, kOffer) + begin("08:00:11", "10.0.0.1") +
           done("08:01:00", "10.0.0.1") + done("08:01:10", "10.0.0.1"));
  EXPECT_EQ(box_cells(before_back).begin()->second.at("merged"), "yes");
  const std::string not_back = written(before_back, write_summary);
  EXPECT_NE(not_back.find("uncertain: 1 of them merged"), std::string::npos) << not_back;
}

// Writes `text` into a temporary file, read from its start.
std::unique_ptr<std::FILE, int (*)(std::FILE*)> log_file(const std::string& text) {
  // The caller owns the stream and has to keep it open until read_logs is done, because a LogPiece
  // is given only the bare pointer. Closing it also removes the temporary file.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), std::fclose);
  std::fwrite(text.data(), 1, text.size(), file.get());
  std::rewind(file.get());
  return file;
}

// Box .1 downloads at one server and returns at the other, so its story is right only if the lines
// of both logs are taken in the order of time. Reading one file to its end before the other would,
// with B first, put the return at 08:03:00 before the download.
TEST(SeveralServers, OneStoryPerBoxWhateverTheOrderOfTheFiles) {
  // Box .1 downloads at server A and comes back at server B; B starts while .2 downloads at A,
  // which stalls only A's downloads.
  const std::string server_a = kReady + request("08:00:00", "10.0.0.1", 0x0202, kOffer) +
                               begin("08:00:01", "10.0.0.1") + done("08:01:00", "10.0.0.1") +
                               request("08:01:30", "10.0.0.2", 0x0202, kOffer) +
                               begin("08:01:31", "10.0.0.2");
  // The request at 08:00:30 gives this log a time before its ready line, which has none of its
  // own.
  const std::string server_b = request("08:00:30", "10.0.0.9", 0x0203, kNone) + kReady +
                               request("08:03:00", "10.0.0.1", 0x0203, kNone);
  for (const bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "A first" : "B first");
    LogTally tally;
    const auto a = log_file(server_a);
    const auto b = log_file(server_b);
    // The outer list has one entry for each server and the inner one that server's pieces. The
    // position in the outer list has to match the order of the add_server calls, so both are
    // swapped together below.
    std::vector<std::vector<LogPiece>> pieces{{{"a.log", a.get()}}, {{"b.log", b.get()}}};
    if (!a_first) std::swap(pieces[0], pieces[1]);
    tally.add_server(a_first ? "a" : "b");
    tally.add_server(a_first ? "b" : "a");
    std::string failed;
    ASSERT_TRUE(read_logs(pieces, tally, failed));
    tally.finish();
    const auto boxes = box_cells(tally);
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes.at("10.0.0.1 code").at("state"), "upgraded");
    // The box's row names the server it was last seen at, while the row of its download, checked
    // at the end, keeps the one that served the blocks.
    EXPECT_EQ(boxes.at("10.0.0.1 code").at("server"), "b");
    // Its begin at 08:01:31 is 89 seconds before the last line of the two logs, well within the
    // stall time. If B's start were applied to A's downloads, this would be stalled.
    EXPECT_EQ(boxes.at("10.0.0.2 code").at("state"), "downloading");
    EXPECT_EQ(boxes.at("10.0.0.2 code").at("server"), "a");
    EXPECT_EQ(tally.lines().server_starts, 2);
    const std::string downloads = written(tally, write_downloads_csv);
    EXPECT_NE(downloads.find("10.0.0.1,code,1,1,0,0,59,59,no,a\n"), std::string::npos) << downloads;
  }
}

// Directory, ".log" and a rotation number are dropped to find the server's name. A path that is no
// such log keeps its file name, "-" stays as it is, and ".log" is not cut down to an empty name.
TEST(SeveralServers, FilesOfOneStemAreOneServersPiecesOldestFirst) {
  EXPECT_EQ(log_stem("/var/log/velmorin/8000.log"), "8000");
  EXPECT_EQ(log_stem("8000.log.1"), "8000");
  EXPECT_EQ(log_stem("8000.log.12"), "8000");
  EXPECT_EQ(log_stem("rollout.txt"), "rollout.txt");
  EXPECT_EQ(log_stem("-"), "-");
  EXPECT_EQ(log_stem(".log"), ".log");
  // Servers come in the order in which they are first named, whatever the order of their pieces.
  // Within one server the highest rotation number is the oldest piece and goes first, the plain
  // log last, so that the lines are read in the order in which they were written.
  const auto servers = group_logs_by_server(
      {"8000.log", "8001.log.1", "8000.log.1", "8000.log.2", "8001.log", "other/8000.log"});
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].name, "8000");
  EXPECT_EQ(servers[0].paths, (std::vector<std::string>{"8000.log.2", "8000.log.1", "8000.log"}));
  EXPECT_EQ(servers[1].name, "8001");
  EXPECT_EQ(servers[1].paths, (std::vector<std::string>{"8001.log.1", "8001.log"}));
  // An equal stem in another directory is another server, and the directory stays in the name so
  // that the reports can tell the two apart.
  EXPECT_EQ(servers[2].name, "other/8000");
}

// The ready line at the top has no time and is read before any time is known. The summaries, which
// count server starts and lines, are compared whole, so a limit earlier than the log must not pass
// that line over.
TEST(DownloadTally, SinceBeforeTheFirstLineChangesNothing) {
  const std::string log = kReady + request("08:00:00", "10.0.0.1", 0x0202, kOffer) +
                          begin("08:00:01", "10.0.0.1") + done("08:01:00", "10.0.0.1") +
                          request("08:03:00", "10.0.0.1", 0x0203, kNone);
  LogTally all;
  feed(all, log);
  TallyOptions options;
  options.since = at("07:00:00");
  LogTally since(options);
  feed(since, log);
  EXPECT_EQ(written(since, write_boxes_csv), written(all, write_boxes_csv));
  EXPECT_EQ(written(since, write_summary), written(all, write_summary));
  EXPECT_EQ(box_cells(since).at("10.0.0.1 code").at("state"), "upgraded");
}

TEST(StallClock, TheStalledStateAndTheMetricAgreeAndTheReportsSayWhichClock) {
  // .1 stalled past the stall time, .2 still within it, .3 cut by a restart, .4 done late.
  const std::string log =
      request("08:00:00", "10.0.0.3", 0x0202, kOffer) + begin("08:00:01", "10.0.0.3") + kReady +
      request("08:00:00", "10.0.0.1", 0x0202, kOffer) + begin("08:00:01", "10.0.0.1") +
      request("08:00:02", "10.0.0.4", 0x0202, kOffer) + begin("08:00:02", "10.0.0.4") +
      done("08:15:00", "10.0.0.4") + request("08:19:00", "10.0.0.2", 0x0202, kOffer) +
      begin("08:19:00", "10.0.0.2") + request("08:20:00", "10.0.0.9", 0x0203, kNone);
  LogTally tally;
  feed(tally, log);
  EXPECT_EQ(tally.last_line_time(), at("08:20:00"));
  const StateCounts counts = count_states(tally);
  // Box .1 has been open for 1199 seconds and .3 was cut by the restart: two stalled boxes. Box .2
  // is only 60 seconds in. Box .4 finished after 898 seconds, so its state is downloaded, yet its
  // download still counts among the stalled ones below.
  EXPECT_EQ(counts.all[static_cast<std::size_t>(BoxState::stalled)], 2);
  // The late done counts as stalled too: it was stalled before it was done.
  EXPECT_EQ(tally.stalled_downloads(), 3);
  // The server label is empty because no server was added to this tally. The metric has to agree
  // with stalled_downloads(), not with the number of boxes now in the stalled state.
  const std::string metrics = written(
      tally, [](std::ostream& out, const LogTally& t) { write_metrics(out, t, MetricsTimes{}); });
  EXPECT_NE(metrics.find("\nvelmorin_downloads_stalled_total{server=\"\",kind=\"code\"} 3\n"),
            std::string::npos)
      << metrics;
  // On the wall clock an hour later, the download within the stall time has stalled too.
  EXPECT_EQ(tally.stalled_downloads(at("09:20:00")), 4);
  const auto json = nlohmann::json::parse(
      written(tally, [](std::ostream& out, const LogTally& t) { write_json(out, t, false); }));
  EXPECT_EQ(json["last_line_time"], "2026-12-16 08:20:00");
  EXPECT_EQ(json["stall_clock"], "log");
  EXPECT_NE(written(tally, write_summary)
                .find("last line read: 2026-12-16 08:20:00; stalls judged on the log's last time"),
            std::string::npos);
  // Followed live, on the wall clock an hour later: the reports judge and say so.
  tally.judge_stalls_at(at("09:20:00"));
  // Box .2 has now been open for 61 minutes and joins .1 and .3. The late box .4 remains
  // downloaded, so the states give 3 where the count of downloads gives 4. The time of the last
  // line in the reports stays that of the log.
  EXPECT_EQ(count_states(tally).all[static_cast<std::size_t>(BoxState::stalled)], 3);
  EXPECT_NE(written(tally, write_summary)
                .find("last line read: 2026-12-16 08:20:00; stalls judged on the wall clock"),
            std::string::npos);
  const auto live = nlohmann::json::parse(
      written(tally, [](std::ostream& out, const LogTally& t) { write_json(out, t, false); }));
  EXPECT_EQ(live["stall_clock"], "wall");
}

// The name is what remains after leading blanks and up to the next blank, at most 127 characters.
// The wildcard name 00000000 comes out empty, so that boxes without a name of their own are not
// all taken for one box of that name.
TEST(LogLine, ABoxsNameIsCutFromItsTextAsTheServerCutsIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"SN0001 lab", "SN0001"},
      {" \tSN0001", "SN0001"},
      {"00000000 lab", ""},
      {"", ""},
      {"SN\x01\\x\xff rest", "SN\x01\\x\xff"},
      {std::string(200, 'n'), std::string(127, 'n')},
  };
  for (const auto& [text, name] : cases) {
    SCOPED_TRACE(text);
    const std::string line = request_prefix(stamp_at("08:00:00"), address_of("10.0.0.1")) +
                             request_detail_line(0x201, 0x10000202, 0, text);
    // The line end is cut off before parsing. Control bytes and backslashes in the text are
    // written in an escaped form, and the expected name holds the original bytes, so parsing has
    // to undo the escapes exactly.
    const LogLine parsed = parse_log_line(line.substr(0, line.size() - 1));
    EXPECT_EQ(parsed.event, LogEvent::request);
    EXPECT_EQ(parsed.name, name);
  }
}

TEST(ReadLog, LinesAcrossChunkBoundariesAndOverlongLines) {
  // Enough lines that several straddle the reader's chunks, and one line too long to keep.
  const std::string begin = "Begin uploading code to 10.0.0.5 (Wed Dec 16 09:00:00 2026) ...\n";
  const std::string done = "Done uploading code to 10.0.0.5 (Wed Dec 16 09:00:07 2026)\n";
  std::string log;
  // The log has no request lines, so a begin after a done opens a new download each time: 2000
  // pairs are 4000 lines and 2000 completed downloads.
  for (int i = 0; i < 2000; ++i) log += begin + done;
  // One byte over the limit, then a normal begin line. The begin must be read as usual after the
  // overlong line and leaves one download open, the single incomplete one.
  log += std::string(kMaxLogLineBytes + 1, 'x') + "\n" + begin;
  log += std::string(3 * kMaxLogLineBytes, 'y');
  LogTally tally;
  feed(tally, log);
  // 4000 lines from the pairs, the overlong line, the last begin, and the final overlong text
  // without a line end. Each overlong line counts once as another line, however many chunks it
  // spans.
  EXPECT_EQ(tally.lines().read, 4003);
  EXPECT_EQ(tally.lines().other, 2);
  EXPECT_EQ(tally.totals().completed, 2000);
  EXPECT_EQ(tally.totals().incomplete, 1);
}

TEST(RecordStore, RecordsStayInPlaceAndInOrderAcrossChunksOfEverySize) {
  // Past the small first chunks, the doubling ones and into the chunks of full size.
  RecordStore<int> store;
  // The addresses are remembered while the store grows. A container that moves its elements when
  // it grows, as std::vector does, would leave them dangling; users of RecordStore may hold
  // pointers to records.
  std::vector<const int*> places;
  // 12295 records, enough for three chunks of 4096 and a rest, so that growth continues beyond the
  // largest chunk size.
  for (int i = 0; i < 3 * 4096 + 7; ++i) {
    int& record = store.emplace_back();
    record = i;
    places.push_back(&record);
  }
  std::size_t at = 0;
  for (const int record : store) {
    ASSERT_EQ(record, static_cast<int>(at));
    // Iteration gives values in the order of insertion, and indexing has to lead to the same place
    // as the reference returned at insertion.
    ASSERT_EQ(&store[at], places[at]);
    ++at;
  }
  EXPECT_EQ(at, store.size());
}

// These lines let a report tell which version a box was offered: the answer names a data port, the
// data stream line gives that port an index, and the image at that index names kind and version.
// Ports and indexes are therefore read as strictly as the events.
TEST(LogLine, ReadsBackTheStartUpLinesThatMapDataPortsToImages) {
  const LogLine stream = parse_log_line(without_line_end(data_stream_line(3, 40001)));
  EXPECT_EQ(stream.event, LogEvent::data_stream);
  EXPECT_EQ(stream.stream_index, 3u);
  EXPECT_EQ(stream.data_port, 40001);
  // The server can print -1 for a port, and that has to read back as -1 and not make the line
  // unreadable.
  EXPECT_EQ(parse_log_line(without_line_end(data_stream_line(0, -1))).data_port, -1);
  const LogLine found =
      parse_log_line(without_line_end(image_found_line(kLanguage51, 0x301, 0xffff, 0x0105)));
  EXPECT_EQ(found.event, LogEvent::image_found);
  EXPECT_EQ(found.option_number, kLanguage51);
  EXPECT_EQ(found.version, 0x0105);
  const LogLine answer = parse_log_line(without_line_end(answer_line(kOffer)));
  EXPECT_EQ(answer.answer, Answer::descriptor);
  EXPECT_EQ(answer.data_port, 8500);
  // A leading zero, a trailing blank, a negative index, a port one above 65535, a character after
  // the version, an unknown kind and a missing name: none of these is written by the server's
  // formatters.
  for (const char* text :
       {"Data stream 01 port: 8500", "Data stream 0 port: 8500 ", "Data stream -1 port: 8500",
        "Data stream 0 port: 65536", "image found: code -- corvana.h323.v2.3x",
        "image found: tongue -- corvana.h323.v2.3", "image found: code"}) {
    EXPECT_EQ(parse_log_line(text).event, LogEvent::other) << text;
  }
}

// Feeds `text` line by line as `server`'s.
void feed_server(LogTally& tally, const std::string& text, uint16_t server) {
  // Hands over lines without their line end and does not finish the tally, so that a test can feed
  // several servers, or more lines for one, and ask for figures in between.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) tally.add_line(line, server);
}

// What the server prints at start-up with -quiet -d1 for its images, in command-line order, each
// on the data port given.
struct ServedImage {
  int32_t option_number;
  uint16_t version;
  int data_port;
};
std::string startup_lines(const std::vector<ServedImage>& images) {
  std::string text;
  // The position in the list is the index of the data stream. The streams of all images come first
  // and the images after them in the same order, since an image line carries no index of its own
  // and is matched by its place.
  for (std::size_t i = 0; i < images.size(); ++i) text += data_stream_line(i, images[i].data_port);
  for (const ServedImage& image : images) {
    text += image_found_line(image.option_number, 0x201, 0x1000, image.version);
  }
  // The ready line closes the start-up lines. Feeding them a second time acts as a restart with a
  // new set of images.
  return text + kReady;
}

// The version in a series is the one the box was offered, found by the port in its answer and the
// start-up lines in force at the time. After the restart port 8500 means 2.5: box .4 is counted
// there, while .1 and .2, offered on the same port before, stay with 2.3. Box .5 was answered
// without a port and has an empty version.
TEST(Metrics, EverySeriesNamesItsServerAndTheVersionOfferedComesFromTheLogOrTheImages) {
  // Server 8000 logs its start-up lines: code 2.3 on port 8500, language 51 2.4 on 8501, then
  // after a restart code 2.5 on 8500. Server 8001's log has none: the image given tells.
  TallyOptions options;
  options.images.emplace();
  // Gives 2.7 for code. It may be used only for server 8001, whose log names no images; for 8000
  // the log's own start-up lines take precedence, as the series with 2.3 and 2.5 show.
  options.images->register_image(0, "00000000", 0x201, 0x1000, 0x0207, "");
  LogTally tally(options);
  // add_server returns the number by which each line is credited to its server. Box, loss and time
  // figures are kept apart by it: the two lost lines count for 8001, and 8000 reports 0.
  const uint16_t site_a = tally.add_server("8000");
  const uint16_t site_b = tally.add_server("8001");
  const std::string port_8500 = encode_descriptor("10.0.0.99", 8500);
  const std::string port_8501 = encode_descriptor("10.0.0.99", 8501);
  feed_server(
      tally,
      startup_lines({{kCode, 0x0203, 8500}, {kLanguage51, 0x0204, 8501}}) +
          request("08:00:00", "10.0.0.1", 0x0202, port_8500) + begin("08:00:01", "10.0.0.1") +
          done("08:00:30", "10.0.0.1") + request("08:01:00", "10.0.0.1", 0x0203, kNone) +
          request("08:00:00", "10.0.0.2", 0x0202, port_8500) + begin("08:00:01", "10.0.0.2") +
          done("08:00:30", "10.0.0.2") + request("08:01:00", "10.0.0.2", 0x0202, port_8500) +
          request("08:02:00", "10.0.0.3", 0x0100, port_8501, 1) +
          startup_lines({{kCode, 0x0205, 8500}}) +
          request("08:03:00", "10.0.0.4", 0x0202, port_8500) +
          request("08:04:00", "10.0.0.5", 0x0205, kNone),
      site_a);
  feed_server(tally,
              request("08:05:00", "10.0.1.1", 0x0202, port_8500) + begin("08:05:01", "10.0.1.1") +
                  output_blocked_notice(2) + "\n",
              site_b);
  MetricsTimes times;
  times.written = 1797400000;
  times.unix_time_of = [](int64_t log_time) { return log_time - 3600; };  // a zone an hour east
  const std::string metrics =
      written(tally, [&](std::ostream& out, const LogTally& t) { write_metrics(out, t, times); });
  // Writes a series exactly as expected in the output, line end included. Finding the count
  // together with its line end keeps a 1 from matching a 10.
  const auto series = [](const char* server, const char* kind, const char* version,
                         const char* state, int count) {
    return format_text(
        "velmorin_boxes{server=\"%s\",kind=\"%s\",hardware=\"00000201\",version=\"%s\","
        "state=\"%s\"} %d\n",
        server, kind, version, state, count);
  };
  for (const std::string& line : {
           series("8000", "code", "2.3", "upgraded", 1),
           series("8000", "code", "2.3", "flash_failed", 1),
           series("8000", "language51", "2.4", "offered", 1),
           series("8000", "code", "2.5", "offered", 1),
           series("8000", "code", "", "no_image", 1),
           series("8001", "code", "2.7", "downloading", 1),
           std::string("velmorin_downloads_begun_total{server=\"8000\",kind=\"code\"} 2\n"),
           std::string("velmorin_downloads_completed_total{server=\"8001\",kind=\"code\"} 0\n"),
           std::string("velmorin_log_lines_lost_total{server=\"8000\"} 0\n"),
           std::string("velmorin_log_lines_lost_total{server=\"8001\"} 2\n"),
           format_text("velmorin_log_last_line_timestamp_seconds{server=\"8000\"} %lld\n",
                       as_long(at("08:04:00") - 3600)),
           format_text("velmorin_log_last_line_timestamp_seconds{server=\"8001\"} %lld\n",
                       as_long(at("08:05:01") - 3600)),
           std::string("velmorin_metrics_written_timestamp_seconds{server=\"8001\"} 1797400000\n"),
       }) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  }
  // Every state is written for every group, zeros too, so that shares never lack a term.
  EXPECT_NE(metrics.find(series("8001", "code", "2.7", "flash_failed", 0)), std::string::npos);
  // Without start-up lines or images, the version offered is not known.
  LogTally bare;
  // No server was added, so the lines go to number 0 and the label is empty. With neither start-up
  // lines nor images the box is still counted as offered, but with an empty version.
  feed_server(bare, request("08:05:00", "10.0.1.1", 0x0202, port_8500), 0);
  EXPECT_NE(
      written(bare, [&](std::ostream& out, const LogTally& t) { write_metrics(out, t, times); })
          .find(series("", "code", "", "offered", 1)),
      std::string::npos);
}

TEST(StallClock, ADownloadGivenUpAfterItStalledStaysCountedStalled) {
  // The stalled counter only grows: a box that asks again after its download stalled does not
  // take the stall back.
  LogTally tally;
  // The last line, 1199 seconds after the begin, is another box's request. It moves the clock on
  // and so stalls the download without touching it.
  feed_server(tally,
              request("08:00:00", "10.0.0.1", 0x0202, kOffer) + begin("08:00:01", "10.0.0.1") +
                  request("08:20:00", "10.0.0.2", 0x0203, kNone),
              0);
  EXPECT_EQ(tally.stalled_downloads(), 1);
  // The request ends the stalled download for good. The count must hold on to it, because a
  // monitoring system reads a falling counter as a restart.
  feed_server(tally, request("08:30:00", "10.0.0.1", 0x0202, kOffer), 0);
  EXPECT_EQ(tally.stalled_downloads(), 1);
  // One given up within the stall time is no stall.
  feed_server(tally,
              begin("08:30:01", "10.0.0.1") + request("08:31:00", "10.0.0.1", 0x0202, kOffer), 0);
  EXPECT_EQ(tally.stalled_downloads(), 1);
}

// The server's line for a decision about `image` at `time` (a stamp of 2026-12-16).
std::string decided(const char* time, PlanDecisionKind kind, std::string image,
                    PlanDecision details = {}) {
  // The decision is taken by value; kind and image overwrite whatever the caller's details hold.
  // The small functions below fill in only the fields that belong to one kind of decision and
  // leave the others at their defaults.
  details.kind = kind;
  details.image = std::move(image);
  return plan_decision_line(stamp_at(time), details);
}
PlanDecision wave_of(int64_t wave, int64_t waves) {
  PlanDecision decision;
  decision.wave = wave;
  decision.waves = waves;
  return decision;
}
PlanDecision halted_in_force() {
  PlanDecision decision;
  decision.halted = true;
  return decision;
}
PlanDecision lifted_before(int64_t before) {
  PlanDecision decision;
  decision.before = before;
  return decision;
}
PlanDecision halt_of(int64_t count, int64_t of, Amount limit, int64_t within_seconds = 0) {
  // The limit is an amount with a flag for percent: halt_of(3, 12, {3, false}) is reported as
  // "failed 3 of 12 downloads, limit 3", and {5, true} is a limit of 5 percent. The seconds stay 0
  // for a halt that has no time span.
  PlanDecision decision;
  decision.count = count;
  decision.of = of;
  decision.limit = limit;
  decision.seconds = within_seconds;
  return decision;
}

TEST(LogLine, ADecisionIsReadAloneOrCompletingAnOpenRequestPrefix) {
  const std::string line = without_line_end(decided("08:40:00", PlanDecisionKind::halted_failed,
                                                    "firmware.zup", halt_of(3, 12, {3, false})));
  const LogLine alone = parse_log_line(line);
  // The checks on the event and on the pointer stop the test when they fail, since the decision is
  // read through the pointer right after.
  ASSERT_EQ(alone.event, LogEvent::plan_decision);
  EXPECT_EQ(alone.time, at("08:40:00"));
  ASSERT_NE(alone.plan, nullptr);
  EXPECT_EQ(alone.plan->kind, PlanDecisionKind::halted_failed);
  EXPECT_EQ(alone.plan->image, "firmware.zup");
  EXPECT_EQ(alone.plan->count, 3);
  // Written while a request's prefix was open, it leaves the prefix to its detail.
  OpenPrefix open;
  // The prefix is of 08:39:59 and the decision of 08:40:00; the event takes its own stamp. The
  // prefix then waits in `open`, and the detail parsed next becomes the request of 10.0.0.7.
  const LogLine completing = parse_log_line_after(
      request_prefix(stamp_at("08:39:59"), address_of("10.0.0.7")) + line, open);
  EXPECT_EQ(completing.event, LogEvent::plan_decision);
  EXPECT_EQ(completing.time, at("08:40:00"));
  const LogLine detail =
      parse_log_line_after(without_line_end(request_detail_line(0x201, 0x10000202, 0, "")), open);
  EXPECT_EQ(detail.event, LogEvent::request);
  EXPECT_EQ(detail.address, address_of("10.0.0.7"));
  // A line the server does not write is another line.
  EXPECT_EQ(parse_log_line(line + " ").event, LogEvent::other);
}

// The tally folds each image's decisions into one standing, kept per server and image, and four
// kinds of report tell it alike. The firmware goes from wave 1 to wave 2 and is halted; the
// language goes to wave 2, is halted and resumed. The third image is known only from a halt that
// was confirmed at a start, so its reason and its wave stay unknown.
TEST(PlanStanding, EachImageKeepsItsLatestDecisionAndEveryReportTellsIt) {
  TallyOptions options;
  options.since = at("09:00:00");  // after every decision: where an image stands still shows
  LogTally tally(options);
  const uint16_t site_a = tally.add_server("8000");
  const uint16_t site_b = tally.add_server("8001");
  // The order of lines matters. The "in force" decision after the restart says only that the halt
  // still holds, so the time and reason of 08:40:00 have to survive it. For the language,
  // "resumed" lifts the halt, and the "in force" after it must not move the opening of wave 2 from
  // 08:20:00 to 08:50:00.
  feed_server(
      tally,
      kReady + decided("08:00:00", PlanDecisionKind::in_force, "firmware.zup", wave_of(1, 3)) +
          decided("08:00:00", PlanDecisionKind::in_force, "lang.zup", wave_of(1, 2)) +
          request("08:10:00", "10.0.0.1", 0x0202, kOffer) +
          decided("08:20:00", PlanDecisionKind::wave_opened, "lang.zup", wave_of(2, 2)) +
          decided("08:30:00", PlanDecisionKind::wave_opened, "firmware.zup", wave_of(2, 3)) +
          decided("08:40:00", PlanDecisionKind::halted_failed, "firmware.zup",
                  halt_of(3, 12, {3, false})) +
          decided("08:41:00", PlanDecisionKind::halted_missing, "lang.zup",
                  halt_of(2, 12, {5, true}, 1200)) +
          // A restart: the halt is confirmed, its reason and time kept; the other is lifted.
          kReady +
          decided("08:50:00", PlanDecisionKind::in_force, "firmware.zup", halted_in_force()) +
          decided("08:50:00", PlanDecisionKind::resumed, "lang.zup",
                  lifted_before(at("08:45:00"))) +
          decided("08:50:00", PlanDecisionKind::in_force, "lang.zup", wave_of(2, 2)) +
          request("09:10:00", "10.0.0.2", 0x0202, kNone),
      site_a);
  // A halt from before this log began: the log cannot say why.
  feed_server(
      tally,
      decided("08:55:00", PlanDecisionKind::in_force, "it's caf\xc3\xa9.zup", halted_in_force()),
      site_b);
  tally.finish();

  const std::string failed =
      "plan: image 'firmware.zup' at server 8000: halted at 2026-12-16 08:40:00 (failed 3 of 12 "
      "downloads, limit 3)\n";
  const std::string lifted =
      "plan: image 'lang.zup' at server 8000: wave 2 of 2 open since 2026-12-16 08:20:00, "
      "resumed at 2026-12-16 08:50:00\n";
  const std::string unknown =
      "plan: image 'it's caf\\xc3\\xa9.zup' at server 8001: halted (why is told in an older log)\n";
  // The three lines are searched as one text that starts at a line's beginning, which also fixes
  // their order and that nothing stands between them. Bytes outside ASCII in an image's name are
  // shown as \xc3\xa9, so the reports stay plain text.
  for (const std::string& report :
       {written(tally, write_summary), written(tally, write_box_table)}) {
    EXPECT_NE(report.find("\n" + failed + lifted + unknown), std::string::npos) << report;
  }

  const auto json = nlohmann::json::parse(
      written(tally, [](std::ostream& out, const LogTally& t) { write_json(out, t, false); }));
  ASSERT_EQ(json["plan"].size(), 3u);
  const auto& halted = json["plan"][0];
  EXPECT_EQ(halted["server"], "8000");
  EXPECT_EQ(halted["image"], "firmware.zup");
  // The wave that was open when the halt came. A halt does not take back the waves already opened,
  // so 2 of 3 is reported alongside it.
  EXPECT_EQ(halted["wave"], 2);
  EXPECT_EQ(halted["waves"], 3);
  EXPECT_EQ(halted["halted"], true);
  EXPECT_EQ(halted["reason"], "failed");
  EXPECT_EQ(halted["since"], "2026-12-16 08:40:00");
  EXPECT_EQ(halted["count"], 3);
  EXPECT_EQ(halted["downloads"], 12);
  EXPECT_EQ(halted["limit"], 3);
  EXPECT_EQ(halted["limit_percent"], false);
  // The time of the latest decision, here the confirmation after the restart, as opposed to
  // "since", which keeps the time at which the halt began.
  EXPECT_EQ(halted["decided_at"], "2026-12-16 08:50:00");
  EXPECT_EQ(json["plan"][1]["halted"], false);
  // An image that is not halted has null as its reason. "unknown" is kept for an image that is
  // halted without the log telling why, so a reader of the JSON can tell the two apart.
  EXPECT_TRUE(json["plan"][1]["reason"].is_null());
  EXPECT_EQ(json["plan"][1]["since"], "2026-12-16 08:20:00");
  EXPECT_EQ(json["plan"][2]["reason"], "unknown");
  EXPECT_TRUE(json["plan"][2]["wave"].is_null());

  const std::string metrics = written(
      tally, [](std::ostream& out, const LogTally& t) { write_metrics(out, t, MetricsTimes{}); });
  // The metrics give the state as a label and a number: a halted image has its reason and 1, one
  // that is not halted an empty reason and 0. In a label a backslash is itself escaped, so the
  // \xc3 of the text reports becomes \\xc3 here.
  for (const std::string line : {
           "velmorin_plan_wave_open{server=\"8000\",image=\"firmware.zup\"} 2\n",
           "velmorin_plan_wave_open{server=\"8000\",image=\"lang.zup\"} 2\n",
           "velmorin_plan_halted{server=\"8000\",image=\"firmware.zup\",reason=\"failed\"} 1\n",
           "velmorin_plan_halted{server=\"8000\",image=\"lang.zup\",reason=\"\"} 0\n",
           "velmorin_plan_halted{server=\"8001\",image=\"it's caf\\\\xc3\\\\xa9.zup\","
           "reason=\"unknown\"} 1\n",
       }) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  }
  // The open wave of the third image is not known, and the series is left out instead of being
  // written as 0, which would read as a wave number.
  EXPECT_EQ(metrics.find("velmorin_plan_wave_open{server=\"8001\""), std::string::npos);

  const std::string page = written(tally, write_html);
  EXPECT_NE(page.find("<table id=\"plan\">"), std::string::npos);
  EXPECT_NE(page.find("<td>halted at 2026-12-16 08:40:00 (failed 3 of 12 downloads, limit 3)</td>"),
            std::string::npos);
}

// A server run without a plan writes no decisions, and then the summary, the page and the metrics
// must not mention plans at all. In the JSON the key stays and holds an empty list, so readers
// need not check whether it exists.
TEST(PlanStanding, ALogWithoutDecisionsReportsAsBefore) {
  LogTally tally;
  feed(tally, request("08:10:00", "10.0.0.1", 0x0202, kOffer));
  EXPECT_EQ(written(tally, write_summary).find("plan:"), std::string::npos);
  EXPECT_EQ(written(tally, write_html).find("id=\"plan\""), std::string::npos);
  EXPECT_EQ(written(tally, [](std::ostream& out,
                              const LogTally& t) { write_metrics(out, t, MetricsTimes{}); })
                .find("velmorin_plan"),
            std::string::npos);
  const auto json = nlohmann::json::parse(
      written(tally, [](std::ostream& out, const LogTally& t) { write_json(out, t, false); }));
  EXPECT_TRUE(json["plan"].empty());
}

}  // namespace
}  // namespace velmorin::tools
