// velmorin-image offer: the server's upgrade table filled from image headers under each policy,
// asked on a box's behalf, with the reason each image is not offered.
#include <gtest/gtest.h>

#include "tools/image/image_offer.h"

namespace velmorin::tools {
namespace {

// Builds image reports in memory, without reading files, and asks offer_for_box which of them a
// given box would get under a policy. A table of cases checks both the offered flag and the text
// that explains the choice, image by image when nothing is offered. A second test covers the two
// opening lines of the answer and the refusal that one invalid image causes for the whole list.
ImageFile valid_image(std::string path, ImageHeader header) {
  ImageFile report;
  report.path = std::move(path);
  report.verdict = ImageVerdict::valid;
  report.header = std::move(header);
  return report;
}

// The header fields run name, kind, hardware, type, version; the name "00000000" marks an image
// for every box, and 0x0203 reads as version 2.3.
const ImageFile kFirmware23 = valid_image("fw23.zup", {"00000000", 0, 0x301, 0x100, 0x0203});
const ImageFile kFirmware24 = valid_image("fw24.zup", {"00000000", 0, 0x301, 0x100, 0x0204});
const ImageFile kLanguage = valid_image("lang.zup", {"00000000", 51, 0x301, 0x100, 0x0100});
const ImageFile kNamed = valid_image("named.zup", {"1234ABCD", 0, 0x301, 0x100, 0x0300});
const ImageFile kNamedLater = valid_image("named2.zup", {"1234ABCD", 0, 0x301, 0x200, 0x0400});

// The lines after the box and policy lines.
std::string verdict_of(const OfferAnswer& answer) {
  // The inner find gives the end of the box line, the outer one the end of the policy line. With
  // fewer than two line ends, npos + 1 wraps to 0 and the whole text comes back, so a mismatch
  // shows all of it.
  const std::size_t second_line_end = answer.text.find('\n', answer.text.find('\n') + 1);
  return answer.text.substr(second_line_end + 1);
}

TEST(OfferForBox, AnswersAsTheServerWouldUnderEachPolicy) {
  struct Case {
    const char* name;
    std::vector<ImageFile> images;
    // The order differs from the image header: hardware, type, version, kind, name.
    OfferBox box;
    int policy;
    bool offered;
    std::string verdict;
  };
  // Policy 0 wants a newer version, 1 drops that but still wants the same type, and 2 drops the
  // type too, while hardware must match under all three. Position in the list, not version,
  // decides a replacement: 2.4 gives way to the later 2.3, which leaves nothing newer for a box at
  // 2.3. For a named box the type is compared before the version, so type 0x0100 version 3.0 loses
  // to type 0x0200 version 2.5. A named image also replaces an earlier one of another type, and
  // names match by case.
  const Case cases[] = {
      {"newer version for every box", {kFirmware23}, {0x301, 0x100, 0x0202, 0, ""}, 0, true,
       "offered: fw23.zup (data stream 0): code -- corvino.h323.v2.3\n"},
      {"same version", {kFirmware23}, {0x301, 0x100, 0x0203, 0, ""}, 0, false,
       "offered: none\n  fw23.zup: version 2.3 is not newer than the box's 2.3\n"},
      {"same version under -any", {kFirmware23}, {0x301, 0x100, 0x0203, 0, ""}, 1, true,
       "offered: fw23.zup (data stream 0): code -- corvino.h323.v2.3\n"},
      {"other software type under -any", {kFirmware23}, {0x301, 0x101, 0x0100, 0, ""}, 1, false,
       "offered: none\n  fw23.zup: software type 0x0100, the box's is 0x0101\n"},
      {"other software type under -any2", {kFirmware23}, {0x301, 0x101, 0x0300, 0, ""}, 2, true,
       "offered: fw23.zup (data stream 0): code -- corvino.h323.v2.3\n"},
      {"other hardware", {kFirmware23}, {0x201, 0x100, 0x0100, 0, ""}, 2, false,
       "offered: none\n  fw23.zup: hardware 0x301, the box's is 0x201\n"},
      {"a later image for every box of the same type replaces the earlier",
       {kFirmware24, kFirmware23}, {0x301, 0x100, 0x0203, 0, ""}, 0, false,
       "offered: none\n  fw24.zup: replaced by a later image for the same box, kind and "
       "hardware\n  fw23.zup: version 2.3 is not newer than the box's 2.3\n"},
      {"language packs whatever the version, not asked for code",
       {kFirmware23, kLanguage}, {0x301, 0x100, 0x0900, 51, ""}, 0, true,
       "offered: lang.zup (data stream 1): language 51 -- corvino.h323.v1.0\n"},
      {"kind not asked for", {kLanguage}, {0x301, 0x100, 0x0100, 0, ""}, 0, false,
       "offered: none\n  lang.zup: kind 51, the box asks for kind 0\n"},
      {"an image for a named box, to that box", {kNamed}, {0x301, 0x100, 0x0205, 0, "1234ABCD"},
       0, true, "offered: named.zup (data stream 0): code -- corvino.h323.v3.0\n"},
      {"an image for a named box, to a box of a higher type", {kNamed},
       {0x301, 0x200, 0x0205, 0, "1234ABCD"}, 0, false,
       "offered: none\n  named.zup: type 0x0100 version 3.0 is not newer than the box's type "
       "0x0200 version 2.5\n"},
      {"an image for a named box, to another box", {kNamed},
       {0x301, 0x100, 0x0205, 0, "1234abcd"}, 0, false,
       "offered: none\n  named.zup: for the box named 1234ABCD only\n"},
      {"a later image for the same named box replaces the earlier", {kNamed, kNamedLater},
       {0x301, 0x300, 0x0205, 0, "1234ABCD"}, 0, false,
       "offered: none\n  named.zup: replaced by a later image for the same box, kind and "
       "hardware\n  named2.zup: type 0x0200 version 4.0 is not newer than the box's type 0x0300 "
       "version 2.5\n"},
      {"the test kind", {}, {0x301, 0x100, 0x0100, 0x105f09c6, ""}, 0, true,
       "offered: testok, the answer to the test kind whatever the images\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OfferAnswer answer = offer_for_box(c.images, c.box, c.policy);
    EXPECT_EQ(answer.offered, c.offered);
    EXPECT_EQ(verdict_of(answer), c.verdict);
  }
}

TEST(OfferForBox, NamesTheBoxAndPolicyAndRefusesWhenAnImageIsInvalid) {
  // Only the path, verdict and magic are set, and the header keeps its defaults.
  ImageFile broken;
  broken.path = "broken.zup";
  broken.verdict = ImageVerdict::unknown_magic;
  broken.magic = "abcd";
  const OfferAnswer answer =
      offer_for_box(std::vector{kFirmware23, broken}, {0x301, 0x100, 0x0202, 0, "box\n1"}, 2);
  // The valid image alone would be offered, as 2.3 is newer than 2.2, so the refusal comes from
  // the broken one.
  EXPECT_FALSE(answer.offered);
  // Compares only up to the broken image's path, which leaves the wording of its fault open. The
  // newline in the box name must come out as \x0a, or it would split the box line in two.
  EXPECT_EQ(answer.text.substr(0, answer.text.find("broken.zup: ")),
            "box: hardware 0x301, software type 0x0100, version 2.2, name box\\x0a1, asking for "
            "code\npolicy: -any2 (any software type and version)\noffered: nothing, the server "
            "would not start: ");
}

}  // namespace
}  // namespace velmorin::tools
