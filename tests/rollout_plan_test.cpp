// The rollout plan's text: what good plans parse to, and the line and reason of bad ones.
#include <gtest/gtest.h>

#include <functional>

#include "common/calendar.h"
#include "protocol/rollout_plan.h"

namespace velmorin {
namespace {

using namespace std::string_literals;

// Unwraps a plan that is expected to parse. A refusal is reported with its line and reason, and an
// empty plan is returned so that the caller's comparison runs on without std::get throwing.
RolloutPlan plan_of(std::string_view text) {
  const auto parsed = parse_rollout_plan(text);
  if (const auto* error = std::get_if<PlanError>(&parsed)) {
    ADD_FAILURE() << "line " << error->line << ": " << error->reason;
    return {};
  }
  return std::get<RolloutPlan>(parsed);
}

constexpr Amount count(int64_t value) { return Amount{value, false}; }
// The flag marks a percentage, so share(5) is 5% while count(5) is five boxes; the two never
// compare as the same amount in the tables below.
constexpr Amount share(int64_t value) { return Amount{value, true}; }
// Dereferences the result unchecked, so it is meant for well-formed times alone. The callers write
// a space between date and time where the plan's text has a T; both must come to the same second.
int64_t seconds_of(const char* time) { return *parse_since(time); }

std::string repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// Sets the file name and leaves the header fields at their defaults, as the parser must too,
// because the tests compare whole plans.
ImageMatch file(std::string name) {
  ImageMatch match;
  match.file_name = std::move(name);
  return match;
}

// The counterpart for an image named by its header fields; here the file name keeps its default.
ImageMatch fields(uint32_t hardware, uint16_t software_type, uint16_t version) {
  ImageMatch match;
  match.hardware = hardware;
  match.software_type = software_type;
  match.version = version;
  return match;
}

// A wave is either an amount or a list of boxes. This overload fills the amount and leaves names
// and ranges empty; the next one does the reverse.
Wave wave_of(Amount size) {
  Wave wave;
  wave.size = size;
  return wave;
}

Wave wave_of(std::vector<std::string> names, std::vector<AddressRange> ranges = {}) {
  Wave wave;
  wave.names = std::move(names);
  wave.ranges = std::move(ranges);
  return wave;
}

// The section of `image` on `line` with `waves`, its other settings the defaults as `change`
// leaves them.
ImagePlan section(ImageMatch image, int line, std::vector<Wave> waves = {},
                  const std::function<void(ImagePlan&)>& change = {}) {
  // Everything not set here keeps the default of ImagePlan, so an expected section also checks
  // that the parser leaves unnamed settings alone.
  ImagePlan plan;
  plan.image = std::move(image);
  // The line of the 'image' statement, counted from 1, with comments and blank lines included.
  plan.line = line;
  plan.waves = std::move(waves);
  // A default argument gives an empty function, and calling one would throw. The change runs last,
  // so it works on a section whose image, line and waves are already set.
  if (change) change(plan);
  return plan;
}

TEST(RolloutPlan, ReadsTheWorkedExample) {
  const RolloutPlan plan = plan_of(
      "# Canary first, then a wave of 20, then 5%, then everyone else.\n"
      "image firmware.zup\n"
      "  wave ATA00017 ATA00018 10.1.0.0/24\n"
      "  wave 20\n"
      "  wave 5%\n"
      "  open upgraded=90% after=30m\n"
      "  halt failed=3 missing=5% within=20m\n"
      "  resume 2026-12-18T10:00:00\n"
      "\n"
      "image 00000201 1000 0204\n"
      "  wave 10\n"
      "  halt missing=2\n");
  const RolloutPlan expected{{
      section(file("firmware.zup"), 2,
              {wave_of({"ATA00017", "ATA00018"}, {AddressRange{0x0a010000, 24}}),
               wave_of(count(20)), wave_of(share(5))},
              [](ImagePlan& p) {
                p.open_upgraded = share(90);
                p.open_after_seconds = 1800;
                p.halt_failed = count(3);
                p.halt_missing = share(5);
                p.missing_within_seconds = 1200;
                p.resume_before = seconds_of("2026-12-18 10:00:00");
              }),
      section(fields(0x201, 0x1000, 0x0204), 10, {wave_of(count(10))},
              [](ImagePlan& p) { p.halt_missing = count(2); }),
  }};
  EXPECT_EQ(plan, expected);
  EXPECT_EQ(plan_image_name(plan.images[0].image), "firmware.zup");
  // The name is written from the parsed numbers, padded with zeros, and not copied from the text.
  EXPECT_EQ(plan_image_name(plan.images[1].image), "00000201 1000 0204");
}

TEST(RolloutPlan, ReadsEachFormOfItsStatements) {
  struct Case {
    std::string text;
    ImagePlan expected;
  };
  const ImageMatch a = file("a.zup");
  // Each row is a whole plan with a single image, so the expected value is one section. Several
  // rows sit exactly on a limit whose other side is refused further down: a name of 127
  // characters, a count of 1000000, a share of 100%, and a comment line of 1 + 4095 = 4096 bytes.
  // In the row with the byte order mark, the '#' right after 7% starts a comment without a space
  // before it.
  const std::vector<Case> cases{
      // An image alone: one wave of every box, opened at once, never halted.
      {"image a.zup", section(a, 1)},
      // A byte order mark, CRLF line ends, tabs, comments and no line end at the close.
      {"\xef\xbb\xbf# plan\r\n\r\nimage\ta.zup\r\n \twave\t20   # canary#2\r\n\twave 7%#x",
       section(a, 3, {wave_of(count(20)), wave_of(share(7))})},
      {"image 201 1000 204", section(fields(0x201, 0x1000, 0x204), 1)},
      {"image FFFFFFFF aBcD 0", section(fields(0xffffffff, 0xabcd, 0), 1)},
      // Digit words that are no count are box names: eight digits, or a leading zero.
      {"image a.zup\nwave 00017342 12345678 10.0.0.7 0.0.0.0/0 ATA/1 a.b",
       section(a, 1,
               {wave_of({"00017342", "12345678", "ATA/1", "a.b"},
                        {AddressRange{0x0a000007, 32}, AddressRange{0, 0}})})},
      {"image a.zup\nwave " + std::string(127, 'n'),
       section(a, 1, {wave_of({std::string(127, 'n')})})},
      // The largest amounts, times and durations, and keys in any order.
      {"image a.zup\nwave 1000000\nwave 100%\nopen after=365d upgraded=1000000\n"
       "halt within=1s missing=100% failed=1000000\nresume 2026-12-18",
       section(a, 1, {wave_of(count(1000000)), wave_of(share(100))},
               [](ImagePlan& p) {
                 p.open_upgraded = count(1000000);
                 // 365 days are 31536000 s, the longest duration a plan may give.
                 p.open_after_seconds = 365 * 86400;
                 p.halt_failed = count(1000000);
                 p.halt_missing = share(100);
                 // The shortest time allowed; 0s is refused.
                 p.missing_within_seconds = 1;
                 p.resume_before = seconds_of("2026-12-18");
               })},
      // A key left out keeps its default.
      {"image a.zup\nopen after=90s\nhalt failed=01%\nresume 2026-12-18T10:00",
       section(a, 1, {},
               [](ImagePlan& p) {
                 p.open_after_seconds = 90;
                 // A leading zero does no harm in a share: 01% is 1%. In a wave, by contrast, a
                 // plain digit word with a leading zero is a box name.
                 p.halt_failed = share(1);
                 // The seconds may be left out of the time, and in the row above the whole time of
                 // day.
                 p.resume_before = seconds_of("2026-12-18 10:00");
               })},
      {"image a.zup\nopen upgraded=3\nhalt missing=2 within=2h",
       section(a, 1, {},
               [](ImagePlan& p) {
                 p.open_upgraded = count(3);
                 p.halt_missing = count(2);
                 p.missing_within_seconds = 7200;
               })},
      {"image a.zup\n#" + std::string(4095, 'x'), section(a, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The inner braces make the list of images, here with one element, and the outer ones the
    // plan.
    EXPECT_EQ(plan_of(c.text), RolloutPlan{{c.expected}});
  }
}

TEST(RolloutPlan, SectionsAreIndependent) {
  // A box may be in a wave of each image, and each image has its own open, halt and resume.
  const RolloutPlan plan = plan_of(
      "image a.zup\nwave ATA1\nopen after=1m\nhalt failed=1\nresume 2026-01-01\n"
      "image b.zup\nwave ATA1\nopen after=2m\nhalt failed=2\nresume 2026-01-02\n");
  ASSERT_EQ(plan.images.size(), 2u);
  EXPECT_EQ(plan.images[1], section(file("b.zup"), 6, {wave_of({"ATA1"})}, [](ImagePlan& p) {
              p.open_after_seconds = 120;
              p.halt_failed = count(2);
              p.resume_before = seconds_of("2026-01-02");
            }));
}

TEST(RolloutPlan, RefusesTheFirstWrongLineWithItsReason) {
  struct Case {
    std::string text;
    int line;
    std::string reason;
  };
  const std::string image = "image a.zup\n";  // so that the line under test is line 2
  // A plan is refused as a whole, with the line number of the fault; for a repeated statement,
  // image or box that is the later line, and the reason names the earlier one. The s suffix keeps
  // the NUL in the text, where a plain literal would end at it. Unknown words are quoted up to 48
  // characters and then cut: 60 letters show 48 of them, and 20 bytes of \xfe show 12, since each
  // escape takes four characters. One past a limit: 8761h is an hour more than 365 days, and
  // 100000000 needs more than 32 bits.
  const std::vector<Case> cases{
      // The file as a whole.
      {"", 1, "the plan names no image"},
      {"# nothing yet\n\n", 2, "the plan names no image"},
      {"wave 20\nimage a.zup", 1, "'wave' before any 'image' line"},
      {image + "wave 2\0"s, 2, "a NUL byte"},
      {image + "# \0"s, 2, "a NUL byte"},
      {image + "wave a\x1b[2J", 2, "a control byte \\x1b"},
      {image + "wave a\rb\n", 2, "a control byte \\x0d"},
      {image + "#" + std::string(4096, 'x') + "\nwave 2", 2, "a line longer than 4096 bytes"},
      {image + "wav 20", 2, "unknown statement 'wav'"},
      {image + "Image b.zup", 2, "unknown statement 'Image'"},
      {image + "\xff\\", 2, "unknown statement '\\xff\\\\'"},
      {image + std::string(60, 'x'), 2, "unknown statement '" + std::string(48, 'x') + "...'"},
      {image + std::string(20, '\xfe'), 2, "unknown statement '" + repeated("\\xfe", 12) + "...'"},
      // Images.
      {image + "image a.zup", 2, "image 'a.zup' is planned already on line 1"},
      {"image 201 1000 204\nimage 00000201 1000 0204", 2,
       "image '00000201 1000 0204' is planned already on line 1"},
      {"image", 1, "an image is one file name, or hardware, type and version in hexadecimal"},
      {"image a b", 1, "an image is one file name, or hardware, type and version in hexadecimal"},
      {"image 100000000 1 1", 1,
       "an image is one file name, or hardware, type and version in hexadecimal"},
      {"image 1 10000 1", 1,
       "an image is one file name, or hardware, type and version in hexadecimal"},
      {"image 1 1 0x1", 1,
       "an image is one file name, or hardware, type and version in hexadecimal"},
      // Waves.
      {image + "wave", 2, "a wave needs a count, a share or boxes"},
      {image + "wave 0", 2, "a count is 1 to 1000000"},
      {image + "wave 1000001", 2, "a count is 1 to 1000000"},
      {image + "wave 0%", 2, "a share is 1% to 100%"},
      {image + "wave 101%", 2, "a share is 1% to 100%"},
      {image + "wave 5.5%", 2, "a share is 1% to 100%"},
      {image + "wave %", 2, "a share is 1% to 100%"},
      {image + "wave 20 ATA1", 2, "a count or a share stands alone in a wave"},
      {image + "wave ATA1 5%", 2, "a count or a share stands alone in a wave"},
      {image + "wave 00000000", 2, "the wildcard name 00000000 is not one box"},
      {image + "wave " + std::string(128, 'n'), 2, "a box name is at most 127 characters"},
      {image + "wave ATA1 ATA2\nwave ATA3 ATA2", 3, "box 'ATA2' is in a wave already on line 2"},
      {image + "wave 10.1.0.300", 2, "'10.1.0.300' is not an address a.b.c.d or a range a.b.c.d/n"},
      {image + "wave 10.1.0.0/33", 2,
       "'10.1.0.0/33' is not an address a.b.c.d or a range a.b.c.d/n"},
      {image + "wave 10.1.0.0/", 2, "'10.1.0.0/' is not an address a.b.c.d or a range a.b.c.d/n"},
      {image + "wave 10.1.0/24", 2, "'10.1.0/24' is not an address a.b.c.d or a range a.b.c.d/n"},
      {image + "wave 010.1.0.0", 2, "'010.1.0.0' is not an address a.b.c.d or a range a.b.c.d/n"},
      {image + "wave 10.1.0.5/24", 2, "'10.1.0.5/24' has address bits set past its prefix"},
      // Open and halt.
      {image + "open", 2, "'open' needs upgraded= or after="},
      {image + "open upgraded=0", 2, "a count is 1 to 1000000"},
      {image + "open upgraded=many", 2, "'many' is not a count or a share"},
      {image + "open after=30", 2, "'30' is not a duration such as 90s, 30m, 2h or 1d"},
      {image + "open after=", 2, "'' is not a duration such as 90s, 30m, 2h or 1d"},
      {image + "open after=-1m", 2, "'-1m' is not a duration such as 90s, 30m, 2h or 1d"},
      {image + "open after=366d", 2, "a duration is at most 365d"},
      {image + "open after=8761h", 2, "a duration is at most 365d"},
      {image + "open after=99999999999999999999999s", 2, "a duration is at most 365d"},
      {image + "open after=1m after=2m", 2, "'after=' given twice"},
      {image + "open before=1h", 2, "unknown key 'before' in 'open'"},
      {image + "open 30m", 2, "expected key=value, found '30m'"},
      {image + "open =30m", 2, "expected key=value, found '=30m'"},
      {image + "wave 2\nopen after=1m\nwave 3\nopen upgraded=1", 5,
       "a second 'open' for this image (the first on line 3)"},
      {image + "halt within=20m", 2, "'halt' needs failed= or missing="},
      {image + "halt failed=3 within=20m", 2, "within= goes with missing="},
      {image + "halt missing=1 within=0s", 2, "within= is at least 1s"},
      {image + "halt failed=0%", 2, "a share is 1% to 100%"},
      {image + "halt open=3", 2, "unknown key 'open' in 'halt'"},
      {image + "halt failed=1\nhalt missing=1", 3,
       "a second 'halt' for this image (the first on line 2)"},
      // Resume.
      {image + "resume", 2, "'resume' takes one time such as 2026-12-18T10:00"},
      {image + "resume 2026-12-18 10:00", 2, "'resume' takes one time such as 2026-12-18T10:00"},
      {image + "resume 2026-02-30", 2, "'resume' takes one time such as 2026-12-18T10:00"},
      {image + "resume 2026-12-18T25:00", 2, "'resume' takes one time such as 2026-12-18T10:00"},
      {image + "resume 2026-12-18\nresume 2026-12-19", 3,
       "a second 'resume' for this image (the first on line 2)"},
  };
  for (const Case& c : cases) {
    // Some rows are over 4096 bytes long, so the trace shows just their beginning.
    SCOPED_TRACE(c.text.substr(0, 100));
    const auto parsed = parse_rollout_plan(c.text);
    // Must stop the test on failure: std::get below throws if the text was parsed to a plan.
    ASSERT_TRUE(std::holds_alternative<PlanError>(parsed));
    EXPECT_EQ(std::get<PlanError>(parsed).line, c.line);
    EXPECT_EQ(std::get<PlanError>(parsed).reason, c.reason);
  }
}

TEST(AddressRange, ContainsTheAddressesUnderItsPrefix) {
  struct Case {
    AddressRange range;
    uint32_t candidate;
    bool contained;
  };
  const std::vector<Case> cases{
      {{0x0a010000, 24}, 0x0a010000, true},
      {{0x0a010000, 24}, 0x0a0100ff, true},
      {{0x0a010000, 24}, 0x0a010100, false},
      {{0x0a010000, 24}, 0x8a010000, false},
      {{0x0a010004, 31}, 0x0a010005, true},
      {{0x0a010004, 31}, 0x0a010006, false},
      {{0x0a010007, 32}, 0x0a010007, true},
      {{0x0a010007, 32}, 0x0a010006, false},
      {{0, 0}, 0xffffffff, true},
      {{0, 0}, 0, true},
      {{0x80000000, 1}, 0xffffffff, true},
      {{0x80000000, 1}, 0x7fffffff, false},
  };
  for (const Case& c : cases) {
    // The base stays set on a stream until it is changed, so it is switched for each figure:
    // addresses in hexadecimal, the prefix in decimal.
    SCOPED_TRACE(testing::Message() << std::hex << c.range.address << '/' << std::dec
                                    << c.range.prefix_bits << " " << std::hex << c.candidate);
    EXPECT_EQ(c.range.contains(c.candidate), c.contained);
  }
}

TEST(PlanImageName, IsTheFileNameOrTheHeaderFieldsInHex) {
  // A directory in the name is kept as written.
  EXPECT_EQ(plan_image_name(file("fw/firmware.zup")), "fw/firmware.zup");
  // Hardware is padded to eight digits, type and version to four, in lower case. One image
  // therefore has one name however the plan spells it: "201 1000 204" and "00000201 1000 0204" are
  // the same image, and the second is refused as planned already.
  EXPECT_EQ(plan_image_name(fields(0x201, 0x1000, 0x204)), "00000201 1000 0204");
  // A version of 0 still fills its four digits, so the name keeps three words.
  EXPECT_EQ(plan_image_name(fields(0xffffffff, 0xffff, 0)), "ffffffff ffff 0000");
}

}  // namespace
}  // namespace velmorin
