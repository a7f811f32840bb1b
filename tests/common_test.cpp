/*
 * Checks conversions between numbers or bytes and their text forms, along with byte sums and
 * printf-like formatting. Results are compared with literals or with a plain recomputation, and
 * time stamps and escaped text are also read back to the value they came from. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "common/bytes.h"
#include "common/calendar.h"
#include "common/text.h"

namespace velmorin {
namespace {

// The server's time stamp reads back to the second it was written for, across leap days,
// centuries and both ends of the four-digit years; so does the form the log reader shows.
TEST(TimeStamp, ReadsBackWhatTheServerWrites) {
  constexpr int64_t kDec16 = 1797379200;  // Wed Dec 16 2026 00:00:00
  EXPECT_EQ(format_time_stamp(calendar_time(kDec16 + 8 * 3600 + 5)), "Wed Dec 16 08:00:05 2026");
  EXPECT_EQ(clock_text(kDec16 + 3661), "2026-12-16 01:01:01");
  // -1 is the second before 1970 and a valid time, so a failed parse has to be nullopt rather than
  // a number. Adding 86399 gives a day's last second, and 1835438400 is noon on 2028-02-29. 1900
  // and 2100 are no leap years, so there March 1 follows February 28.
  const int64_t seconds[] = {
      0,           -1,           kDec16,       kDec16 + 86399,
      951782400,   951868799,    1835438400,   4107542400,  // 2000-02-29, 2100-03-01
      -2203891200, 253402300799, -62167219200,              // 1900-03-01, 9999-12-31, 0000-01-01
  };
  for (const int64_t s : seconds) {
    const std::string stamp = format_time_stamp(calendar_time(s));
    SCOPED_TRACE(stamp);
    EXPECT_EQ(parse_time_stamp(stamp), s);
    EXPECT_EQ(parse_since(clock_text(s)), s);
  }
  const std::tm out_of_range = calendar_time(253402300799 + 1);  // year 10000
  EXPECT_EQ(format_time_stamp(out_of_range), "<time unknown>");
  EXPECT_EQ(parse_time_stamp(kUnknownTime), std::nullopt);
}

TEST(ByteSum, AddsUnsignedBytesAndWrapsModulo2To32) {
  EXPECT_EQ(byte_sum({}), 0u);
  // Taken as signed, these bytes would add up to -1 - 128 + 1 = -128; unsigned they give 255 + 128
  // + 1 = 384, which is 0x180.
  const std::array<uint8_t, 3> high{0xff, 0x80, 0x01};
  EXPECT_EQ(byte_sum(high), 0x180u);
  // 2^24 + 1 bytes of 0xff sum past 2^32 and wrap.
  const std::vector<uint8_t> many((1u << 24) + 1, 0xff);
  EXPECT_EQ(byte_sum(many), static_cast<uint32_t>(uint64_t{0xff} * many.size()));
}

TEST(ByteSum, EqualsAByteAtATimeSumAtEveryLengthAndStart) {
  // Runs past the 128-word folds, starting off word boundaries, with bytes high and low.
  std::vector<uint8_t> bytes(2200);
  // i * 131 alone would repeat after 256 bytes; adding i / 7 breaks that repetition.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + i / 7);
  for (std::size_t start = 0; start < 8; ++start) {
    uint32_t expected = 0;
    for (std::size_t length = 0; start + length <= bytes.size(); ++length) {
      SCOPED_TRACE(::testing::Message() << "start " << start << ", length " << length);
      // expected holds the sum of the first length bytes and takes in the next byte only after the
      // comparison, so length 0 is checked too.
      ASSERT_EQ(byte_sum(std::span(bytes).subspan(start, length)), expected);
      if (start + length < bytes.size()) expected += bytes[start + length];
    }
  }
  const std::array<uint8_t, 8> fixed{0xff, 1, 2, 3, 4, 5, 6, 0x80};
  EXPECT_EQ(byte_sum(std::span<const uint8_t, 8>(fixed)), 0x194u);
}

TEST(BigEndian, ReadsAndWritesMostSignificantByteFirst) {
  const std::array<uint8_t, 4> bytes{0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(read_be32(bytes), 0x12345678u);
  EXPECT_EQ(read_be16(std::span(bytes).first<2>()), 0x1234u);
  std::array<uint8_t, 4> written{};
  write_be32(written, 0xdeadbeef);
  EXPECT_EQ(written, (std::array<uint8_t, 4>{0xde, 0xad, 0xbe, 0xef}));
  write_be16(std::span(written).last<2>(), 0x0102);
  EXPECT_EQ(written, (std::array<uint8_t, 4>{0xde, 0xad, 0x01, 0x02}));
}

TEST(Addresses, DottedFormAndAddressWord) {
  EXPECT_EQ(dotted_address(0xc0a802aa), "192.168.2.170");
  EXPECT_EQ(dotted_address(0), "0.0.0.0");
  // The word is printed lowest byte first with its zeros kept: 0x7f000001 gives 0100007f.
  EXPECT_EQ(address_word(0xc0a802aa), "aa02a8c0");
  EXPECT_EQ(address_word(0x7f000001), "0100007f");
  EXPECT_EQ(reverse_bytes(0x00000100), 0x00010000u);
}

TEST(EscapedText, KeepsEveryReceivedTextOnOneHarmlessLine) {
  const struct {
    std::string_view received;
    std::string_view printed;
  } cases[] = {
      {"1234ABCD", "1234ABCD"},
      {"1234ABCD\tspare token", "1234ABCD\tspare token"},
      {"name\nDone uploading code to 10.9.9.9", "name\\x0aDone uploading code to 10.9.9.9"},
      {"\r\x1b[2J\x1b]0;title\x07", "\\x0d\\x1b[2J\\x1b]0;title\\x07"},
      {"\x7f\x80\xc3\xa9\xff", "\\x7f\\x80\\xc3\\xa9\\xff"},
      {"back\\slash \\x41", "back\\\\slash \\\\x41"},
      {std::string_view("a\0b", 3), "a\\x00b"},
      {"", ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(std::string(row.received));
    // Doubling the backslash keeps the way back unambiguous: a received \x41 is printed as \\x41
    // and returns as four characters, not as the letter A.
    EXPECT_EQ(escaped_text(row.received), row.printed);
    // The log reader reads a box's text back from what the server printed.
    EXPECT_EQ(unescaped_text(row.printed), std::string(row.received));
  }
  // What escaped_text never writes is no escaped text.
  for (const std::string_view bad :
       {"\\", "a\\x4", "\\x41", "\\xZZ", "\\X0a", "\\x0A", "\\n", "tab\\x09", "a\nb", "\xc3\xa9"}) {
    // \x41 is refused because a printable character stands for itself, \x0A because the hex digits
    // are lower case, and \x09 because a tab is left as it is.
    SCOPED_TRACE(std::string(bad));
    EXPECT_EQ(unescaped_text(bad), std::nullopt);
  }
}

TEST(FormatText, FormatsLongTextWhole) {
  const std::string long_text(5000, 'x');
  EXPECT_EQ(format_text("<%s> %d", long_text.c_str(), -7), "<" + long_text + "> -7");
  EXPECT_EQ(format_text("%s", ""), "");
}

}  // namespace
}  // namespace velmorin
