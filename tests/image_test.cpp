/*
 * Checks how image files are labelled, decoded, judged and loaded for serving. The tests build
 * files with make_image_file, damage a byte where a failure is wanted, and compare the outcome
 * with known sums and sizes. Small functions come first: labels and their parsers, block counts,
 * header decoding and the body sum. judge_image and read_image_file are then checked on whole
 * files, and load_image also on its printed messages and its record in the upgrade table. The
 * LoadImage fixture holds one image, table and captured console per test, so repeated loads within
 * a test share them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/bytes.h"
#include "image/image.h"
#include "server/server.h"
#include "support/captured_stream.h"
#include "support/images.h"
#include "support/temp_dir.h"

namespace velmorin {
namespace {

// The cases expect this suffix when the version is 0xffff, and for "corvino.anyv1.5" also when
// only the type is; "ata(0x1000,0xffff)1.0" goes without it. The leading tab is part of the text.
const std::string kNote = "\t(use 57123# for uploaded version)";

TEST(ImageLabel, KnownAndUnknownModels) {
  struct Case {
    uint32_t hardware;
    uint16_t type;
    uint16_t version;
    std::string expected;
  };
  // The version's high byte is the part before the dot and its low byte the part after, both in
  // decimal: 0x020e gives 2.14. Type 0x12345 is masked to 0x2345 because the field holds 16 bits.
  // Hardware without a model name falls back to "ata(hardware,type)", with the type padded to four
  // hex digits, so 0x400 shows as 0x0400.
  const std::vector<Case> cases{
      {0x201, 0x1000, 0x020e, "corvana.h323.v2.14"},
      {0x201, 0x9000, 0x0102, "corvana.garu.v1.2"},
      {0x301, 0xffff, 0x0105, "corvino.anyv1.5" + kNote},
      {0x301, 0x400, 0xffff, "corvino.belvo.vany" + kNote},
      {0x301, 0xffff, 0xffff, "corvino.anyvany" + kNote},
      {0x501, 0x777, 0x0001, "pim.0x0777.0.1"},
      {0x501, 0x400, 0x0a0b, "pim.v10.11"},
      {0x40101, 0, 0x0310, "dessel.j.v3.16"},
      {0x40101, 0x12345 & 0xffff, 0x0310, "dessel.0x2345.3.16"},
      {0x1000, 0x1000, 0x0100, "ata(0x1000,0x1000)1.0"},
      {0x1000, 0xffff, 0x0100, "ata(0x1000,0xffff)1.0"},
      {0x1000, 0x1000, 0xffff, "ata(0x1000,0x1000)any" + kNote},
      {0x40102, 0x400, 0x0100, "ata(0x40102,0x0400)1.0"},
      {0xffffffff, 0xffff, 0xffff, "ata(0xffffffff,0xffff)any" + kNote},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(image_label(c.hardware, c.type, c.version), c.expected);
    // The last case reaches this limit exactly: 25 characters up to "any" plus the 34 of kNote.
    EXPECT_LE(image_label(c.hardware, c.type, c.version).size(), 59u);
    // The log reader takes the version back from the label the server printed.
    EXPECT_EQ(parse_label_version(c.expected), c.version);
  }
  // These versions cover zero parts, parts of one to three digits, and 0xfffe, which is 255.254
  // and must not be taken for the wildcard 0xffff.
  for (const uint16_t version :
       std::initializer_list<uint16_t>{0x0000, 0x0009, 0x0a00, 0x6464, 0xff00, 0xfffe}) {
    EXPECT_EQ(parse_label_version(image_label(0x201, 0x1000, version)), version);
  }
  // Texts that end in no version part as the label writes it.
  for (const char* text : {"", "corvana.h323.v", "corvana.h323.v2.", "corvana.h323.v2.256",
                           "corvana.h323.v2.05", "corvana.h323.v1234.5", "corvana.h323.v.3"}) {
    // The refused forms include 256, which does not fit the byte a part is kept in, 05 with its
    // leading zero, 1234 with too many digits, and a part left empty on either side of the dot.
    EXPECT_EQ(parse_label_version(text), std::nullopt) << text;
  }
}

// The label the server prints reads back to the option number it was printed for, for every
// kind, the extremes of the wrapping sums included; the token is the label as one word.
TEST(KindLabelAndOptionNumber, FollowTheKindAndReadBack) {
  struct Case {
    uint32_t kind;
    int32_t option;
    std::string label;
    std::string token;
  };
  // The cases fit one rule on the kind read as a signed number: up to 50 it gains 100, above that
  // 50, so kinds 1 and 51 share option 101. The sum wraps in 32 bits: 0x7fffffff + 50 is
  // 0x80000031, a negative option. Option 100 is "code"; the others are labelled with the option
  // minus 50, wrapping again, which takes 0x80000031 back to 2147483647.
  const std::vector<Case> cases{
      {0, 100, "code", "code"},
      {1, 101, "language 51", "language51"},
      {51, 101, "language 51", "language51"},
      {50, 150, "language 100", "language100"},
      {100, 150, "language 100", "language100"},
      {0xffffffff, 99, "language 49", "language49"},
      {0xffffffce, 50, "language 0", "language0"},
      {0xffffffcd, 49, "language -1", "language-1"},
      {0x80000000, static_cast<int32_t>(0x80000064u), "language -2147483598",
       "language-2147483598"},
      {0x7fffffff, static_cast<int32_t>(0x80000031u), "language 2147483647", "language2147483647"},
      {0x7fffffce, static_cast<int32_t>(0x80000000u), "language 2147483598", "language2147483598"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Label and token are built from the option, not from the kind, so parsing a label recovers
    // the option but not which of two kinds led to it.
    EXPECT_EQ(option_number_of(c.kind), c.option);
    EXPECT_EQ(kind_label(option_number_of(c.kind)), c.label);
    EXPECT_EQ(kind_token(option_number_of(c.kind)), c.token);
    EXPECT_EQ(parse_kind_label(c.label), c.option);
  }
  // Labels the server never prints: "language 50" is option 100, printed "code".
  for (const char* label :
       {"language 50", "language -0", "language 051", "language +1", "language  1", "language 1 ",
        "language", "language ", "Code", "language51", "language 2147483648", "firmware"}) {
    SCOPED_TRACE(label);
    // "language 2147483648" is one past the largest signed 32-bit number, and "language51" is the
    // token form, which must not pass as a label.
    EXPECT_EQ(parse_kind_label(label), std::nullopt);
  }
}

TEST(BlockCount, CountsPartialLastBlock) {
  // An empty body has no blocks, not one; 2048 bytes fill exactly two, and one byte more opens a
  // third.
  EXPECT_EQ(block_count_of(0), 0);
  EXPECT_EQ(block_count_of(1), 1);
  EXPECT_EQ(block_count_of(2048), 2);
  EXPECT_EQ(block_count_of(2049), 3);
}

TEST(ImageHeader, DecodesBigEndianFieldsAndTheEightCharacterName) {
  // The four 9s show up in none of the decoded fields. The name takes bytes 4 to 11, followed by
  // the kind at 12, hardware at 16, type at 20 and version at 22. A full name has no terminator,
  // so decoding must stop after eight characters instead of running on into the kind.
  const std::array<uint8_t, 24> bytes{9, 9, 9, 9,  '1', '2', '3', '4', 'A',  'B', 'C',  'D',
                                      0, 0, 0, 51, 0,   0,   3,   1,   0x10, 0,   0x02, 0x0e};
  const ImageHeader header = decode_image_header(bytes);
  EXPECT_EQ(header.target_name, "1234ABCD");
  EXPECT_EQ(header.kind, 51u);
  EXPECT_EQ(header.hardware, 0x301u);
  EXPECT_EQ(header.software_type, 0x1000);
  EXPECT_EQ(header.version, 0x020e);
  std::array<uint8_t, 24> short_name = bytes;
  // Byte 7 is the fourth character of the name; a zero there ends it after "123", and the letters
  // behind the zero are ignored.
  short_name[7] = 0;
  EXPECT_EQ(decode_image_header(short_name).target_name, "123");
}

// A body as the server holds it: the bytes followed by 1024 zeros.
std::vector<uint8_t> held(std::vector<uint8_t> body) {
  body.resize(body.size() + kBlockBytes, 0);
  return body;
}

// The size passed on leaves out the padding that held adds, so the verdict is about the body's own
// length while a sum field beyond a short body is still read from zeros inside the buffer.
BodyVerdict verdict_of(const std::vector<uint8_t>& body) {
  return verify_image_body(held(body), static_cast<int32_t>(body.size())).verdict;
}

TEST(VerifyImageBody, MagicsSelectTheirSumAndRange) {
  // The payload adds up to 256, one more than a byte can hold, so a sum kept in 8 bits would come
  // out as 0.
  const std::vector<uint8_t> payload{1, 2, 3, 250};
  for (const char* magic : {"+jxz", "+jbz", "+jbx"}) {
    SCOPED_TRACE(magic);
    std::vector<uint8_t> body = testing::body_of(make_image_file({}, magic, payload));
    EXPECT_EQ(verdict_of(body), BodyVerdict::valid);
    // The last payload byte goes from 250 to 251, which makes the computed sum 257 against the
    // stored 256.
    body.back() ^= 1;
    EXPECT_EQ(verdict_of(body), BodyVerdict::sum_mismatch);
  }
  // "+jxz" keeps its sum at offset 4 and sums from 12; "+jbz" at 8, from 24.
  const std::vector<uint8_t> jxz = testing::body_of(make_image_file({}, "+jxz", payload));
  EXPECT_EQ(jxz.size(), 16u);
  EXPECT_EQ(read_be32(std::span(jxz).subspan<4, 4>()), 256u);
  const std::vector<uint8_t> jbz = testing::body_of(make_image_file({}, "+jbz", payload));
  EXPECT_EQ(jbz.size(), 28u);
  EXPECT_EQ(read_be32(std::span(jbz).subspan<8, 4>()), 256u);
}

TEST(VerifyImageBody, EdgeBodies) {
  // Taking a string_view lets a body with zero bytes be given with an explicit length; a bare
  // literal would end at its first zero.
  auto text = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    BodyVerdict expected;
  };
  // A 4-byte "+jbz" body passes because its sum at offset 8 comes from the zero padding and no
  // byte is left to add, so 0 meets 0. Twelve bytes of "+jxz" likewise leave nothing to add from
  // offset 12 on, so only a stored 0 matches. The last four are near misses of a known magic and
  // must not select a sum.
  const std::vector<Case> cases{
      {"empty body", {}, BodyVerdict::unknown_magic},
      {"magic alone, sum in the padding", text("+jbz"), BodyVerdict::valid},
      {"+jxz of 12 bytes needs sum 0", text(std::string_view("+jxz\0\0\0\0\0\0\0\0", 12)),
       BodyVerdict::valid},
      {"+jxz of 12 bytes with a sum", text(std::string_view("+jxz\0\0\0\1\0\0\0\0", 12)),
       BodyVerdict::sum_mismatch},
      {"+jby", text("+jby"), BodyVerdict::unknown_magic},
      {"+jxx", text("+jxx"), BodyVerdict::unknown_magic},
      {"-jbz", text("-jbz"), BodyVerdict::unknown_magic},
      {"+kbz", text("+kbz"), BodyVerdict::unknown_magic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict_of(c.body), c.expected);
  }
}

TEST(VerifyImageBody, NeverReadsPastTheBytesGiven) {
  // These buffers go in without padding while the stated size is far larger than they are. Three
  // bytes make no magic, and the lone "+jbz" is valid because the absent bytes count for nothing
  // in either sum.
  const std::vector<uint8_t> bare{'+', 'j', 'b'};
  EXPECT_EQ(verify_image_body(bare, 1000).verdict, BodyVerdict::unknown_magic);
  const std::vector<uint8_t> magic_only{'+', 'j', 'b', 'z'};
  EXPECT_EQ(verify_image_body(magic_only, 4000).verdict, BodyVerdict::valid);
}

TEST(JudgeImage, VerdictReasonAndWhatWasLearnt) {
  const ImageHeader header{"1234ABCD", 0, 0x201, 0x1000, 0x0203};
  // With the 24-byte prefix of "+jbz", a payload of 2025 makes a body of 2049 bytes, one more than
  // two blocks.
  const std::vector<uint8_t> valid = make_image_file(header, "+jbz", std::vector<uint8_t>(2025, 9));
  std::vector<uint8_t> wrong_sum = valid;
  // One 9 becomes an 8, so the stored 2025 * 9 = 18225 meets a computed 18224.
  wrong_sum.back() = 8;
  std::vector<uint8_t> wrong_magic = valid;
  wrong_magic[kImageHeaderBytes + 3] = '\n';
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    ImageVerdict verdict;
    std::string reason;
    bool has_header;
    int32_t block_count;
    std::string magic;
  };
  const std::vector<Case> cases{
      {"valid, one byte into a third block", valid, ImageVerdict::valid, "", true, 3, "+jbz"},
      {"shorter than a header", std::vector<uint8_t>(10, 1), ImageVerdict::too_short,
       "10 bytes, shorter than the 24-byte header", false, 0, ""},
      {"header alone", std::vector<uint8_t>(valid.begin(), valid.begin() + 24),
       ImageVerdict::unknown_magic, "the body begins with \"\", not +jxz, +jbz or +jbx", true, 0,
       ""},
      {"magic alone", std::vector<uint8_t>(valid.begin(), valid.begin() + 28), ImageVerdict::valid,
       "", true, 1, "+jbz"},
      {"damaged magic, shown escaped", wrong_magic, ImageVerdict::unknown_magic,
       "the body begins with \"+jb\\x0a\", not +jxz, +jbz or +jbx", true, 3, "+jb\n"},
      {"damaged body", wrong_sum, ImageVerdict::sum_mismatch,
       format_text("stored 0x%08x, computed 0x%08x", 2025u * 9, 2024u * 9 + 8), true, 3, "+jbz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageFile judged = judge_image("x.zup", c.file);
    EXPECT_EQ(judged.path, "x.zup");
    EXPECT_EQ(judged.verdict, c.verdict);
    EXPECT_EQ(judged.reason, c.reason);
    EXPECT_EQ(judged.header.has_value(), c.has_header);
    // For the 10-byte file this is 10 - 24 = -14: the size goes negative and is not clamped to
    // zero when the header is incomplete.
    EXPECT_EQ(judged.body_size, static_cast<int64_t>(c.file.size()) - 24);
    EXPECT_EQ(judged.block_count, c.block_count);
    EXPECT_EQ(judged.magic, c.magic);
  }
  const ImageFile judged = judge_image("x.zup", valid);
  ASSERT_TRUE(judged.header);
  EXPECT_EQ(judged.header->target_name, "1234ABCD");
  ASSERT_EQ(judged.body.size(), valid.size() - 24 + kBlockBytes);
  EXPECT_TRUE(std::equal(valid.begin() + 24, valid.end(), judged.body.begin()));
}

TEST(JudgeImage, BlockSumsAndBodyCheckAgreeWithAByteAtATimeSum) {
  // Bodies read in one run, in several, and ending just past a run, each with a partial last
  // block; a damaged byte deep in the body must still be caught.
  for (const std::size_t payload_size : {1000u, 300000u, 262144u + 1u - 24u, 700001u}) {
    // The third size gives a "+jbz" body of 262145 bytes, one past 256 KiB, while the shorter
    // "+jxz" prefix leaves it at 262133, just below.
    for (const char* magic : {"+jxz", "+jbz"}) {
      SCOPED_TRACE(::testing::Message() << magic << ", payload " << payload_size);
      std::vector<uint8_t> payload(payload_size);
      // The shift binds tighter than the xor, so the byte pattern changes every 512 bytes instead
      // of repeating every 256.
      for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i ^ i >> 9);
      std::vector<uint8_t> file = make_image_file({}, magic, payload);
      const ImageFile judged = judge_image("x.zup", file);
      ASSERT_EQ(judged.verdict, ImageVerdict::valid);
      ASSERT_EQ(judged.block_sums.size(), static_cast<std::size_t>(judged.block_count));
      for (std::size_t index = 0; index < judged.block_sums.size(); ++index) {
        uint32_t expected = 0;
        for (std::size_t at = index * kBlockBytes;
             at < (index + 1) * kBlockBytes && kImageHeaderBytes + at < file.size(); ++at) {
          // Block sums count from the body's first byte, magic and stored sum included, unlike the
          // body sum, which starts after the prefix. The loop also ends with the file, so the last
          // block adds only the bytes it has.
          expected += file[kImageHeaderBytes + at];
        }
        ASSERT_EQ(judged.block_sums[index], expected) << "block " << index;
      }
      // Flipping this single bit moves the sum by 64 up or down, so the damage cannot cancel
      // itself out.
      file[file.size() - 2] ^= 0x40;
      EXPECT_EQ(judge_image("x.zup", file).verdict, ImageVerdict::sum_mismatch);
    }
  }
}

TEST(ReadImageFile, JudgesTheFileAsTheBytesInMemoryAreJudged) {
  const testing::TempDir dir;
  const std::vector<uint8_t> file =
      make_image_file({"00000000", 1, 0x301, 0x100, 0x0105}, "+jxz", std::vector<uint8_t>(99, 4));
  dir.write_file("a.zup", file);
  const std::string path = (dir / "a.zup").string();
  const ImageFile read = read_image_file(path);
  const ImageFile in_memory = judge_image(path, file);
  EXPECT_EQ(read.verdict, ImageVerdict::valid);
  EXPECT_EQ(read.body, in_memory.body);
  EXPECT_EQ(read.block_count, in_memory.block_count);
  EXPECT_EQ(read.block_sums, in_memory.block_sums);

  // Sparse, one byte more than a 16-bit block index reaches: judged without reading the body.
  std::filesystem::resize_file(path, 24 + kMaxServedBodyBytes + 1);
  // Growing the file keeps its first bytes, so the header and magic are still there to report. The
  // limit is 65536 blocks of 1024 bytes, 67108864 in all.
  const ImageFile large = read_image_file(path);
  EXPECT_EQ(large.verdict, ImageVerdict::too_large);
  EXPECT_EQ(large.reason, "67108865 body bytes, a box can fetch at most 67108864");
  EXPECT_EQ(large.magic, "+jxz");
  EXPECT_TRUE(large.body.empty());

  const struct {
    std::string path;
    std::string reason;
  } unopenable[]{{(dir / "missing.zup").string(), "no such file"},
                 {dir.path().string(), "not a regular file"}};
  for (const auto& c : unopenable) {
    SCOPED_TRACE(c.path);
    const ImageFile refused = read_image_file(c.path);
    EXPECT_EQ(refused.verdict, ImageVerdict::unopenable);
    EXPECT_EQ(refused.reason, c.reason);
  }
}

// Loads images from files in a temporary directory, capturing what the routes print.
class LoadImage : public ::testing::Test {
 protected:
  LoadImage() : routes_(console_.get()) { image_.descriptor = "udp: 10.0.0.5 8500 123"; }
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    dir_.write_file(name, bytes);
    return (dir_ / name).string();
  }
  // Each call starts from fresh Settings with just the policy and verbosity set, but works on the
  // same image, table and console as the call before.
  bool load(const std::string& path, int policy = 0, int verbose = 0) {
    Settings settings;
    settings.upgrade_policy = policy;
    settings.verbose_level = verbose;
    return load_image(image_, path, settings, table_, routes_);
  }
  std::string printed() const { return console_.text(); }

  testing::TempDir dir_;
  // Must stay declared before routes_: members are built in declaration order, and the constructor
  // hands console_.get() to routes_.
  testing::CapturedStream console_;
  OutputRoutes routes_;
  UpgradeTable table_;
  ImageDescriptor image_;
};

TEST_F(LoadImage, HoldsTheBodyWithZeroPaddingAndRegistersIt) {
  const std::vector<uint8_t> payload(2049 - 24, 0x77);
  const std::vector<uint8_t> file = make_image_file(testing::kCodeHeader, "+jbz", payload);
  // Verbosity 2 brings the line with the number of blocks; the successful policy loads, at 0,
  // print just the label line.
  ASSERT_TRUE(load(write("a.zup", file), 0, 2));
  EXPECT_EQ(image_.body_size, 2049);
  EXPECT_EQ(image_.block_count, 3);
  // A second descriptor gets the same body and size, and index_blocks works out its sums afresh;
  // load_image must have arrived at the same ones.
  ImageDescriptor indexed;
  indexed.body = image_.body;
  indexed.body_size = image_.body_size;
  index_blocks(indexed);
  EXPECT_EQ(image_.block_sums, indexed.block_sums);
  EXPECT_EQ(image_.option_number, 100);
  ASSERT_EQ(image_.body.size(), 2049u + 1024u);
  EXPECT_TRUE(std::equal(file.begin() + 24, file.end(), image_.body.begin()));
  EXPECT_TRUE(
      std::all_of(image_.body.begin() + 2049, image_.body.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(printed(), "image found: code -- corvana.h323.v2.3\nNumber of 1024 blocks: 3\n");
  EXPECT_EQ(
      table_.records(),
      (std::vector<UpgradeRecord>{{0, 0x201, 0x1000, 0x0203, "00000000", image_.descriptor}}));
}

TEST_F(LoadImage, PolicyDecidesWhatIsRegisteredButTheLabelShowsTheHeader) {
  // Each entry holds a policy, then the type and version it should register: 0 keeps both from the
  // header, 1 replaces the version with 0xffff, and 2 replaces both.
  const std::vector<std::pair<int, std::pair<uint32_t, uint32_t>>> cases{
      {0, {0x1000, 0x0203}}, {1, {0x1000, 0xffff}}, {2, {0xffff, 0xffff}}};
  const std::string path = write("a.zup", make_image_file(testing::kCodeHeader, "+jxz", {}));
  for (const auto& [policy, registered] : cases) {
    SCOPED_TRACE(policy);
    // Starting from an empty table makes the single record checked below the one this policy
    // produced.
    table_ = UpgradeTable{};
    ASSERT_TRUE(load(path, policy));
    ASSERT_EQ(table_.records().size(), 1u);
    EXPECT_EQ(table_.records()[0].software_type, registered.first);
    EXPECT_EQ(table_.records()[0].version, registered.second);
  }
  EXPECT_EQ(printed(),
            "image found: code -- corvana.h323.v2.3\n"
            "image found: code -- corvana.h323.v2.3\n"
            "image found: code -- corvana.h323.v2.3\n");
}

TEST_F(LoadImage, FailuresPrintTheirMessages) {
  const std::string missing = (dir_ / "missing.zup").string();
  EXPECT_FALSE(load(missing));
  EXPECT_FALSE(load(dir_.path().string()));
  EXPECT_FALSE(load(write("short.zup", std::vector<uint8_t>(10, 1))));
  // The -14 is the file's 10 bytes minus the 24 of a header. A directory gets the same message as
  // a missing file.
  EXPECT_EQ(printed(), "error: can't open '" + missing + "' for reading\n" + "error: can't open '" +
                           dir_.path().string() + "' for reading\n" + "error: reading " +
                           (dir_ / "short.zup").string() + " read 0 != -14 expected\n");
  EXPECT_TRUE(table_.records().empty());
}

TEST_F(LoadImage, CorruptImageIsShownThenRefused) {
  std::vector<uint8_t> file =
      make_image_file(testing::kCodeHeader, "+jbx", std::vector<uint8_t>(100, 3));
  file.back() = 4;
  // The header is intact, so its label is printed before the sums, 300 stored and 301 computed,
  // refuse the body.
  EXPECT_FALSE(load(write("bad.zup", file)));
  EXPECT_EQ(printed(), "image found: code -- corvana.h323.v2.3\nerror: corrupted upgrade image!\n");
}

TEST_F(LoadImage, BodiesTooLargeForA16BitBlockIndexAreRefused) {
  const std::string path = write("big.zup", make_image_file(testing::kCodeHeader, "+jbz", {}));
  std::filesystem::resize_file(path, 24 + kMaxServedBodyBytes + 1);
  EXPECT_FALSE(load(path));
  EXPECT_EQ(printed(), "image found: code -- corvana.h323.v2.3\nerror: '" + path +
                           "' is too large to serve: 67108865 body bytes, at most 67108864\n");
  // Larger than any signed 32-bit body size.
  std::filesystem::resize_file(path, int64_t{5} << 30);
  // Shifting a 64-bit 5 by 30 gives 5368709120 bytes, which an int could not hold. Only the
  // refusal is checked here, not its message.
  EXPECT_FALSE(load(path));
}

TEST_F(LoadImage, LargestServableBodyLoads) {
  // An image without payload shows how many body bytes come before it, 24 for "+jbz", so the
  // payload can be sized to bring the body exactly to the limit.
  const std::size_t prefix = make_image_file(testing::kCodeHeader, "+jbz", {}).size() - 24;
  std::vector<uint8_t> payload(kMaxServedBodyBytes - prefix);
  // The values run from 1 to 251 and are never zero, so payload bytes straying into the tail would
  // show. They add up to about 8.46 billion, past 2^32, so the stored and the computed sum both
  // have to wrap in 32 bits.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i % 251 + 1);
  const std::vector<uint8_t> file = make_image_file(testing::kCodeHeader, "+jbz", payload);
  ASSERT_TRUE(load(write("largest.zup", file)));
  // Block indexes then run from 0 to 65535, the largest that 16 bits can hold.
  EXPECT_EQ(image_.block_count, 65536);
  ASSERT_EQ(image_.body.size(), kMaxServedBodyBytes + 1024u);
  EXPECT_TRUE(std::equal(file.begin() + 24, file.end(), image_.body.begin()));
  EXPECT_TRUE(
      std::all_of(image_.body.end() - 1024, image_.body.end(), [](uint8_t b) { return b == 0; }));
}

// Bodies are held in bulk memory whose new bytes are left as the system gives them: zeros,
// at every size, the large-page sizes and their odd ends included.
TEST(BodyBytes, NewBytesAreZeroAndEveryByteIsUsable) {
  for (const std::size_t size :
       {std::size_t{1}, std::size_t{4095}, std::size_t{4097}, (std::size_t{2} << 20) - 1,
        (std::size_t{2} << 20) + 1, std::size_t{5} << 20}) {
    SCOPED_TRACE(size);
    BodyBytes body;
    body.resize(size);
    EXPECT_TRUE(std::all_of(body.begin(), body.end(), [](uint8_t b) { return b == 0; }));
    body.front() = 1;
    body.back() = 2;
    const BodyBytes copy = body;
    EXPECT_EQ(copy, body);
    // At size 1 front and back are the same byte, and the 2 written last must be what remains.
    EXPECT_EQ(copy.back(), 2);
  }
}

// Memory the body vector held before, here its own capacity full of other bytes, gives its old
// bytes to new elements; the tail a partial last block is served with is zero all the same.
TEST(BodyBytes, TheTailAfterTheBodyIsZeroWhateverTheMemoryHeld) {
  for (const int32_t body_size : {0, 1, 1500, 4096}) {
    SCOPED_TRACE(body_size);
    BodyBytes body;
    body.resize(8192);
    std::fill(body.begin(), body.end(), uint8_t{0xa5});
    // Shrinking to zero keeps the capacity, and the largest case needs only 4096 + 1024 = 5120 of
    // the 8192 bytes, so size_body works in memory that still holds 0xa5.
    body.resize(0);
    size_body(body, body_size);
    ASSERT_EQ(body.size(), static_cast<std::size_t>(body_size) + kBlockBytes);
    EXPECT_TRUE(
        std::all_of(body.begin() + body_size, body.end(), [](uint8_t b) { return b == 0; }));
  }
}

}  // namespace
}  // namespace velmorin
