/*
 * Pins down which image a box is offered, how near a refused image came to fitting, and how
 * registering fills the table. The rule tests put one record into a fresh table and ask it about
 * one box, so that each row shows one rule alone. The later tests register several records and
 * check what their order decides: which one answers, which one is overwritten and which place is
 * returned.
 */
#include <gtest/gtest.h>

#include "table/upgrade_table.h"

namespace velmorin {
namespace {

constexpr const char* kDescriptor = "udp: 10.0.0.5 8500 123";

// The word a box reports: type in the upper 16 bits, version in the lower, so 0x100 and 0x0204
// give 0x01000204. The version must stay below 0x10000 or it would spill into the type.
uint32_t type_and_version(uint32_t type, uint32_t version) { return type << 16 | version; }

TEST(FindUpgrade, Rules) {
  struct Case {
    const char* name;
    UpgradeRecord record;  // the one registered record
    uint32_t kind;
    std::string box_name;
    uint32_t hardware;
    uint32_t type;
    uint32_t version;
    std::string expected;
  };
  // The two base records differ in the target name: "00000000" stands for boxes of any name,
  // "1234ABCD" for that one box. The variants below change one or two fields of these, so a row
  // that differs from its neighbour differs for that field.
  const UpgradeRecord wildcard{0, 0x301, 0x100, 0x0205, "00000000", kDescriptor};
  const UpgradeRecord named{0, 0x301, 0x100, 0x0300, "1234ABCD", kDescriptor};
  UpgradeRecord language = wildcard;
  language.kind = 51;
  UpgradeRecord any_version = wildcard;
  // As the version rows show, 0xffff still takes part in the comparison: 0xfffe lies below it and
  // is offered the image, 0xffff is equal and is not.
  any_version.version = 0xffff;
  UpgradeRecord any_type = any_version;
  any_type.software_type = 0xffff;
  UpgradeRecord named_language = named;
  named_language.kind = 51;
  UpgradeRecord kind_one = wildcard;
  kind_one.kind = 1;

  // A wildcard record needs an equal type and a lower box version. A named record is held against
  // the whole word: box 0x00ff0300 lies below record 0x01000300 and is offered it though the
  // versions are equal, while box 0x02000205 lies above it and gets "none" though its version is
  // lower. A box itself called "00000000" matches by name, which is why type 0x0ff is offered a
  // wildcard record of type 0x100.
  const std::vector<Case> cases{
      {"wildcard, newer version", wildcard, 0, "box", 0x301, 0x100, 0x0204, kDescriptor},
      {"wildcard, same version", wildcard, 0, "box", 0x301, 0x100, 0x0205, "none"},
      {"wildcard, other type", wildcard, 0, "box", 0x301, 0x101, 0x0204, "none"},
      {"wildcard, other hardware", wildcard, 0, "box", 0x201, 0x100, 0x0204, "none"},
      {"wildcard, other kind", wildcard, 51, "box", 0x301, 0x100, 0x0204, "none"},
      {"kind 1 checks versions too", kind_one, 1, "box", 0x301, 0x100, 0x0205, "none"},
      {"language kind ignores the version", language, 51, "box", 0x301, 0x100, 0x0900, kDescriptor},
      {"language kind still needs the type", language, 51, "box", 0x301, 0x200, 0x0100, "none"},
      {"any version offers below 0xffff", any_version, 0, "box", 0x301, 0x100, 0xfffe, kDescriptor},
      {"any version does not offer to 0xffff", any_version, 0, "box", 0x301, 0x100, 0xffff, "none"},
      {"any type matches every type", any_type, 0, "box", 0x301, 0x777, 0x0100, kDescriptor},
      {"named, newer version", named, 0, "1234ABCD", 0x301, 0x100, 0x0205, kDescriptor},
      {"named, box type above the record's", named, 0, "1234ABCD", 0x301, 0x200, 0x0205, "none"},
      {"named, same version, higher type", named, 0, "1234ABCD", 0x301, 0x0ff, 0x0300, kDescriptor},
      {"named, same version and type", named, 0, "1234ABCD", 0x301, 0x100, 0x0300, "none"},
      {"names are case-sensitive", named, 0, "1234abcd", 0x301, 0x100, 0x0205, "none"},
      {"named language ignores type and version", named_language, 51, "1234ABCD", 0x301, 0x900,
       0x0900, kDescriptor},
      {"box named with the wildcard name matches in the first pass", wildcard, 0, "00000000", 0x301,
       0x0ff, 0x0204, kDescriptor},
      {"test kind", wildcard, kTestKind, "box", 0, 0, 0, "testok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new table for each row: records left from earlier rows could answer in place of the one
    // under test.
    UpgradeTable table;
    const UpgradeRecord& r = c.record;
    table.register_image(r.kind, r.target_name, r.hardware, r.software_type, r.version,
                         r.descriptor);
    EXPECT_EQ(
        table.find_upgrade(c.kind, c.box_name, c.hardware, type_and_version(c.type, c.version)),
        c.expected);
  }
}

// Whether an image is for a box, the rule a box answered "none" is judged up to date by: the
// box is offered exactly what find_upgrade offers it, and an image it is not offered is still
// for it when only the versions stand in the way.
TEST(ImageFit, IsForTheBoxWhenOnlyTheVersionsStandInTheWay) {
  struct Case {
    const char* name;
    UpgradeRecord record;
    uint32_t kind;
    std::string box_name;
    uint32_t hardware;
    uint32_t type;
    uint32_t version;
    ImageFit expected;
  };
  // The same base records as in the rules above, here judged in three steps. The pair to compare
  // is "the same version" and "another type": both are answered "none", but only the first is an
  // image for this box.
  const UpgradeRecord wildcard{0, 0x301, 0x100, 0x0205, "00000000", kDescriptor};
  const UpgradeRecord named{0, 0x301, 0x100, 0x0300, "1234ABCD", kDescriptor};
  UpgradeRecord any_type = wildcard;
  any_type.software_type = 0xffff;
  UpgradeRecord language = wildcard;
  language.kind = 51;
  const Case cases[] = {
      {"older", wildcard, 0, "box", 0x301, 0x100, 0x0204, ImageFit::offered},
      {"the same version", wildcard, 0, "box", 0x301, 0x100, 0x0205, ImageFit::not_newer},
      {"newer", wildcard, 0, "box", 0x301, 0x100, 0x0300, ImageFit::not_newer},
      {"another type", wildcard, 0, "box", 0x301, 0x101, 0x0205, ImageFit::not_for_box},
      {"another hardware", wildcard, 0, "box", 0x201, 0x100, 0x0205, ImageFit::not_for_box},
      {"another kind", wildcard, 1, "box", 0x301, 0x100, 0x0205, ImageFit::not_for_box},
      {"any type, another type, older", any_type, 0, "box", 0x301, 0x2000, 0x0204,
       ImageFit::offered},
      {"any type, another type, the same version", any_type, 0, "box", 0x301, 0x2000, 0x0205,
       ImageFit::not_newer},
      {"a language pack is offered whatever the version", language, 51, "box", 0x301, 0x100, 0x0900,
       ImageFit::offered},
      {"named, a higher type", named, 0, "1234ABCD", 0x301, 0x200, 0x0205, ImageFit::not_newer},
      {"named for another box", named, 0, "1234abcd", 0x301, 0x100, 0x0205, ImageFit::not_for_box},
      {"the test kind", wildcard, kTestKind, "box", 0x301, 0x100, 0x0204, ImageFit::not_for_box},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t word = type_and_version(c.type, c.version);
    // Asked three ways that must agree: of the record alone, of a table holding just that record,
    // and through the answer the box would get.
    EXPECT_EQ(image_fit(c.record, c.kind, c.box_name, c.hardware, word), c.expected);
    UpgradeTable table;
    table.register_image(c.record.kind, c.record.target_name, c.record.hardware,
                         c.record.software_type, c.record.version, c.record.descriptor);
    EXPECT_EQ(table.fit_for_box(c.kind, c.box_name, c.hardware, word), c.expected);
    // The test kind is answered "testok" without regard to the records, so its answer tells
    // nothing about the fit.
    if (c.kind != kTestKind) {
      EXPECT_EQ(table.find_upgrade(c.kind, c.box_name, c.hardware, word) == kDescriptor,
                c.expected == ImageFit::offered);
    }
  }
  // Over a table, the closest fit of any record.
  UpgradeTable table;
  // The box stays the same while records are added, and the result climbs with each: first a
  // record for other hardware, then one of the box's own version, then a newer one. The earlier
  // records stay in the table, so a poorer fit must not hide a better one.
  table.register_image(0, "00000000", 0x201, 0x100, 0x0205, "other hardware");
  EXPECT_EQ(table.fit_for_box(0, "box", 0x301, type_and_version(0x100, 0x0205)),
            ImageFit::not_for_box);
  table.register_image(0, "00000000", 0x301, 0x100, 0x0205, "current");
  EXPECT_EQ(table.fit_for_box(0, "box", 0x301, type_and_version(0x100, 0x0205)),
            ImageFit::not_newer);
  table.register_image(0, "00000000", 0x301, 0xffff, 0x0206, "newer for any type");
  EXPECT_EQ(table.fit_for_box(0, "box", 0x301, type_and_version(0x100, 0x0205)), ImageFit::offered);
}

TEST(FindUpgrade, EmptyTableAnswersNoneOrTestok) {
  // The test kind needs no record at all, and for other kinds an empty table is a plain "none",
  // even for an empty box name.
  const UpgradeTable table;
  EXPECT_EQ(table.find_upgrade(0, "", 0, 0), "none");
  EXPECT_EQ(table.find_upgrade(kTestKind, "", 0, 0), "testok");
}

// Version 0x0204 suits both wildcard records and the earlier one wins. At 0x0205 the first is no
// longer newer, so the search goes on to the second. The named record wins for its box although it
// was registered last and "first" would suit that box too: names are tried before wildcards.
TEST(FindUpgrade, FirstSuitableRecordInTableOrderWins) {
  UpgradeTable table;
  table.register_image(0, "00000000", 0x301, 0x100, 0x0205, "first");
  table.register_image(0, "00000000", 0x301, 0xffff, 0x0300, "second");
  table.register_image(0, "1234ABCD", 0x301, 0x100, 0x0206, "named");
  EXPECT_EQ(table.find_upgrade(0, "box", 0x301, type_and_version(0x100, 0x0204)), "first");
  EXPECT_EQ(table.find_upgrade(0, "box", 0x301, type_and_version(0x100, 0x0205)), "second");
  EXPECT_EQ(table.find_upgrade(0, "1234ABCD", 0x301, type_and_version(0x100, 0x0204)), "named");
}

// The type is part of what identifies a wildcard record but not a named one. So "three" is
// appended beside "two", whereas "four" overwrites "one" and changes its type from 0x100 to 0x200.
// An overwritten record keeps its place, which matters because table order decides who answers.
TEST(RegisterImage, UpdatesInPlaceOrAppends) {
  UpgradeTable table;
  table.register_image(0, "1234ABCD", 0x301, 0x100, 0x0205, "one");
  table.register_image(0, "00000000", 0x301, 0x100, 0x0205, "two");
  table.register_image(0, "00000000", 0x301, 0x200, 0x0205, "three");  // other type: new record
  table.register_image(0, "1234ABCD", 0x301, 0x200, 0x0300, "four");   // same named target
  table.register_image(0, "00000000", 0x301, 0x100, 0x0400, "five");   // same wildcard target
  const std::vector<UpgradeRecord> expected{
      {0, 0x301, 0x200, 0x0300, "1234ABCD", "four"},
      {0, 0x301, 0x100, 0x0400, "00000000", "five"},
      {0, 0x301, 0x200, 0x0205, "00000000", "three"},
  };
  EXPECT_EQ(table.records(), expected);
}

TEST(RegisterImage, ReturnsThePlaceItFillsAndFindRecordThePlaceThatAnswers) {
  UpgradeTable table;
  EXPECT_EQ(table.register_image(0, "1234ABCD", 0x301, 0x100, 0x0205, "one"), 0u);
  EXPECT_EQ(table.register_image(0, "00000000", 0x301, 0x100, 0x0205, "two"), 1u);
  EXPECT_EQ(table.register_image(0, "1234ABCD", 0x301, 0x200, 0x0300, "three"), 0u);  // in place
  // The name has eleven characters, one too many, so nothing is stored and no place is returned.
  // The places checked below are unaffected.
  EXPECT_EQ(table.register_image(0, "12345678901", 0x301, 0x100, 0x0205, "x"), std::nullopt);
  EXPECT_EQ(table.find_record(0, "1234ABCD", 0x301, type_and_version(0x100, 0x0204)), 0u);
  EXPECT_EQ(table.find_record(0, "box", 0x301, type_and_version(0x100, 0x0204)), 1u);
  EXPECT_EQ(table.find_record(0, "box", 0x301, type_and_version(0x100, 0x0205)), std::nullopt);
  // The test kind is answered without a record, so there is no place to return.
  EXPECT_EQ(table.find_record(kTestKind, "box", 0x301, 0), std::nullopt);
}

TEST(RegisterImage, IgnoresOverlongNamesAndDescriptors) {
  UpgradeTable table;
  table.register_image(0, "12345678901", 0x301, 0x100, 0x0205, "x");
  // The limits are ten characters for a name and 127 for a descriptor. This call has a name of
  // just the allowed length and fails on the descriptor alone, by one character.
  table.register_image(0, "1234567890", 0x301, 0x100, 0x0205, std::string(128, 'd'));
  EXPECT_TRUE(table.records().empty());
  table.register_image(0, "1234567890", 0x301, 0x100, 0x0205, std::string(127, 'd'));
  EXPECT_EQ(table.records().size(), 1u);
}

}  // namespace
}  // namespace velmorin
