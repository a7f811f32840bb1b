// The fleet file of velmorin-box: groups of boxes, and one line naming what is wrong.
#include <gtest/gtest.h>

#include "protocol/protocol.h"
#include "tools/box/box_session.h"
#include "tools/box/fleet_file.h"

namespace velmorin::tools {
namespace {

// Runs parse_fleet on text it must take and text it must refuse, each time with a limit on the
// total number of boxes. Taken text is compared group by group, and NameRule is then checked for
// the names it gives a group's boxes. Refused text goes through one table, whose loop compares the
// whole error message. The calls share one error string.
TEST(FleetFile, GroupsOfBoxesAndOneLineNamingWhatIsWrong) {
  std::string error;
  // The input mixes comment and blank lines, a CRLF end, a tab, fields in another order, decimal
  // for hex (513 is 0x201, 4096 is 0x1000) and a last line without a newline. Its 1150 boxes stay
  // under the limit of 10000.
  const auto groups = parse_fleet(
      "# a fleet\n"
      "\n"
      "800 hardware=0x201 type=0x1000 version=2.2\r\n"
      "  150\tversion=0x0203 type=4096 hardware=513 kind=1   # in any order\n"
      "50 hardware=0x301 type=0x1000 version=2.2 name=1234ABCD\n"
      "150 hardware=0x301 type=0x1000 version=2.2 serial=SN",
      10000, error);
  // Must stop here on failure, since groups is dereferenced below.
  ASSERT_TRUE(groups) << error;
  // The longest name the server keeps whole.
  const std::string longest_name(127, 'N');
  const auto named = parse_fleet("1 hardware=1 type=1 version=1.0 name=" + longest_name, 10, error);
  ASSERT_TRUE(named) << error;
  EXPECT_EQ(named->front().name, longest_name);
  // serial= fills the same field as name= and sets the flag after it. The extra parentheses keep
  // the macro from splitting the braced list at its commas.
  EXPECT_EQ(*groups, (std::vector<FleetGroup>{{800, {0x201, 0x1000, 0x0202}, 0, ""},
                                              {150, {0x201, 0x1000, 0x0203}, 1, ""},
                                              {50, {0x301, 0x1000, 0x0202}, 0, "1234ABCD"},
                                              {150, {0x301, 0x1000, 0x0202}, 0, "SN", true}}));
  // Numbered as wide as the group's count, so every name has the same length.
  const NameRule serial{1000, 150, "SN", true};
  // Indexes start at 0 but the numbers at 1, so index 0 of 150 boxes gives 1, padded to three
  // digits.
  EXPECT_EQ(serial.name_of(0), "SN001");
  EXPECT_EQ(serial.name_of(149), "SN150");
  EXPECT_EQ((NameRule{0, 150, "1234ABCD", false}.name_of(7)), "1234ABCD");
  const std::string longest(kMaxBoxName, 'N');
  struct Case {
    std::string text;
    std::string error;
  };
  std::vector<Case> cases{
      {"",
       "it names no boxes: each line gives a count and the boxes' hardware=, type= and "
       "version="},
      {"0 hardware=1 type=1 version=1.0",
       "line 1: the count \"0\" is not a number of boxes from 1 to 100"},
      {"# x\n5 hardware=1 type=1\n", "line 2: version= is missing"},
      {"5 hardware=1 type=1 version=1.0 type=2", "line 1: type= is given twice"},
      {"5 hardware=1 type=0x10000 version=1.0",
       "line 1: type=0x10000: type needs a number of at most 16 bits, e.g. 0x1000"},
      {"5 hardware=1 type=1 version=2.3.4",
       "line 1: version=2.3.4: version needs MAJOR.MINOR, e.g. 2.2, or a word of at most 16 "
       "bits, e.g. 0x0202"},
      {"5 hardware=1 type=1 version=1.0 name=",
       "line 1: name=: name needs a name without spaces of at most 127 characters"},
      {"5 hardware=1 type=1 version=1.0 name=" + std::string(128, 'N'),
       "line 1: name=" + std::string(40, 'N') +
           "...: name needs a name without spaces of at most 127 characters"},
      {"5 hardware=1 type=1 version=1.0 2.2",
       "line 1: unknown field \"2.2\" (the fields are hardware=, type=, version=, kind=, name= "
       "and serial=)"},
      {"5 hardware=1 type=1 version=1.0 name=A serial=B",
       "line 1: name= gives the group one name and serial= one name a box: give one of them"},
      // The server keeps 127 characters of a name: a longer one would not be the box's.
      {"5 hardware=1 type=1 version=1.0 name=" + longest + "N",
       "line 1: name=" + longest.substr(0, 40) +
           "...: name needs a name without spaces of at most 127 characters"},
      {"10 hardware=1 type=1 version=1.0 serial=" + longest.substr(1),
       "line 1: serial=: the names with their numbers are longer than the 127 characters the "
       "server keeps"},
      {"60 hardware=1 type=1 version=1.0\n60 hardware=1 type=1 version=1.0\n",
       "line 2: the fleet grows to 120 boxes, more than the 100 one run holds"},
  };
  // A word of a megabyte is quoted by its start only, escaped, wherever it stands.
  const std::string huge = "\x1b[2J" + std::string(1 << 20, 'x');
  // The cut falls after 40 characters of input, before escaping: ESC, [, 2 and J leave room for 36
  // x.
  const std::string piece = "\\x1b[2J" + std::string(36, 'x') + "...";
  const std::vector<Case> huge_cases{
      {huge + " hardware=1 type=1 version=1.0",
       "line 1: the count \"" + piece + "\" is not a number of boxes from 1 to 100"},
      {"5 hardware=1 type=1 version=1.0 " + huge,
       "line 1: unknown field \"" + piece +
           "\" (the fields are hardware=, type=, version=, kind=, name= and serial=)"},
      {"5 hardware=" + huge + " type=1 version=1.0",
       "line 1: hardware=" + piece + ": hardware needs a number of at most 32 bits, e.g. 0x201"},
  };
  cases.insert(cases.end(), huge_cases.begin(), huge_cases.end());
  for (const Case& c : cases) {
    // Keeps the megabyte texts out of the trace.
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_FALSE(parse_fleet(c.text, 100, error));
    // Equality also shows that each failure replaces the message of the case before.
    EXPECT_EQ(error, c.error);
  }
  // The longest names the server keeps whole are taken.
  EXPECT_TRUE(parse_fleet("5 hardware=1 type=1 version=1.0 name=" + longest, 100, error)) << error;
  // Nine boxes need one digit, so 126 + 1 just fits.
  EXPECT_TRUE(
      parse_fleet("9 hardware=1 type=1 version=1.0 serial=" + longest.substr(1), 100, error))
      << error;
}

}  // namespace
}  // namespace velmorin::tools
