// What velmorin-image prints about judged image files: the JSON form scripts read and the
// report people read.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "image/image.h"
#include "tools/image/image_report.h"

namespace velmorin::tools {
namespace {

// Kind 3 reads back as option 103 and "language 53", hardware 0x301 as 769, and version 0x0105 as
// 1.5. The JSON and text tests spell out what these values give, so a changed field here needs a
// matching change in both.
const ImageHeader kLanguage{"1234ABCD", 3, 0x301, 0x100, 0x0105};

TEST(ImageReport, JsonHasEveryFieldInOrderAndNullForWhatTheFileCannotTell) {
  // The first image puts a 12-byte "+jxz" prefix before 1500 payload bytes of value 2: 1512 body
  // bytes, 2 blocks, and a sum of 1500 * 2 = 3000. The second is shorter than a header, so the
  // fields after its reason must be null rather than zero.
  const std::vector<ImageFile> images{
      judge_image("v.zup", make_image_file(kLanguage, "+jxz", std::vector<uint8_t>(1500, 2))),
      judge_image("s.zup", std::vector<uint8_t>(10, 0)),
  };
  const auto expected = nlohmann::ordered_json::parse(R"([
    {"file": "v.zup", "valid": true, "verdict": "valid", "reason": "",
     "target_name": "1234ABCD", "kind": 3, "option_number": 103, "kind_label": "language 53",
     "hardware": 769, "software_type": 256, "version": "1.5", "image_label": "corvino.h323.v1.5",
     "body_size": 1512, "blocks": 2, "magic": "+jxz", "stored_sum": 3000, "computed_sum": 3000},
    {"file": "s.zup", "valid": false, "verdict": "too short",
     "reason": "10 bytes, shorter than the 24-byte header",
     "target_name": null, "kind": null, "option_number": null, "kind_label": null,
     "hardware": null, "software_type": null, "version": null, "image_label": null,
     "body_size": null, "blocks": null, "magic": null, "stored_sum": null, "computed_sum": null}
  ])");
  // Ordered objects compare their fields in order, so the field order is checked too.
  EXPECT_EQ(nlohmann::ordered_json::parse(reports_json(images)), expected);
}

TEST(ImageReport, BytesOutsideAsciiAreLatin1InJsonAndEscapedInText) {
  const ImageFile image =
      judge_image("n.zup", make_image_file({"caf\xe9\n", 0, 0x201, 0x1000, 0x0203}, "+jbz", {}));
  const std::string json = reports_json(std::span(&image, 1));
  // Searching the raw text shows that byte 0xe9 is written as an ASCII escape; the parse after it
  // shows that the escape decodes to the right character.
  EXPECT_NE(json.find(R"("target_name": "caf\u00e9\n")"), std::string::npos) << json;
  EXPECT_EQ(nlohmann::json::parse(json)[0]["target_name"], "caf\u00e9\n");
  // The newline in the name has to appear as \x0a, since a raw one would split the field over two
  // lines of the report.
  EXPECT_NE(report_text(image).find("  target name    caf\\xe9\\x0a\n"), std::string::npos)
      << report_text(image);
}

TEST(ImageReport, TextGivesTheVerdictFirstAndOnlyTheFieldsKnown) {
  std::vector<uint8_t> damaged = make_image_file(kLanguage, "+jbx", std::vector<uint8_t>(3, 1));
  // Three payload bytes of 1 store a sum of 3; turning the last into 2 makes the computed sum 4
  // while the stored one stays.
  damaged.back() = 2;
  EXPECT_EQ(report_text(judge_image("d.zup", damaged)),
            "d.zup: sum mismatch (stored 0x00000003, computed 0x00000004)\n"
            "  target name    1234ABCD\n"
            "  kind           3 (option 103, language 53)\n"
            "  hardware       0x0301\n"
            "  software type  0x0100\n"
            "  version        1.5 (0x0105)\n"
            "  image label    corvino.h323.v1.5\n"
            "  body size      27 bytes\n"
            "  blocks         1 of 1024 bytes\n"
            "  body magic     +jbx\n"
            "  stored sum     0x00000003\n"
            "  computed sum   0x00000004\n");
  EXPECT_EQ(report_text(judge_image("s.zup", std::vector<uint8_t>(3, 0))),
            "s.zup: too short (3 bytes, shorter than the 24-byte header)\n");
}

}  // namespace
}  // namespace velmorin::tools
