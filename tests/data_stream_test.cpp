#include <gtest/gtest.h>

#include <numeric>

#include "common/bytes.h"
#include "image/image.h"
#include "protocol/protocol.h"

namespace velmorin {
namespace {

const platform::Ipv4Endpoint kBox{0xc0a802aa, 5000};  // 192.168.2.170, word aa02a8c0
const std::string kNow = "Wed Dec 16 14:28:25 2026";
std::string fixed_clock() { return kNow; }

// An image of kind 51 whose body is 1024 + 476 bytes counting up from 1.
ImageDescriptor image_of_1500_bytes() {
  ImageDescriptor image;
  image.body.resize(1500 + kBlockBytes, 0);
  std::iota(image.body.begin(), image.body.begin() + 1500, uint8_t{1});
  image.body_size = 1500;
  image.block_count = 2;
  image.option_number = option_number_of(51);
  return image;
}

StreamAnswer answer(std::span<const uint8_t> datagram, int verbose = 0) {
  static const ImageDescriptor image = image_of_1500_bytes();
  StreamAnswer a;
  answer_block_request(datagram, kBox, image, verbose, fixed_clock, a);
  return a;
}

std::vector<uint8_t> reply_of(const StreamAnswer& a) {
  return {a.reply.begin(), a.reply.begin() + static_cast<std::ptrdiff_t>(a.reply_length)};
}

std::vector<std::string> texts(const std::vector<Message>& lines) {
  std::vector<std::string> result;
  for (const Message& m : lines) {
    EXPECT_EQ(m.route, Route::console);
    result.push_back(m.text);
  }
  return result;
}

TEST(InfoReply, CarriesBodyLengthAndBlockSizeWhateverTheIndex) {
  const std::vector<uint8_t> expected{0, 0, 0, 0xe5, 0, 0, 0x05, 0xdc, 0, 0, 0x04, 0};
  for (uint16_t index : {uint16_t{0}, uint16_t{7}, uint16_t{65535}}) {
    SCOPED_TRACE(index);
    const StreamAnswer a = answer(encode_block_request(index, 0), 3);
    EXPECT_EQ(reply_of(a), expected);
    EXPECT_TRUE(a.lines_before_send.empty());
    EXPECT_TRUE(a.lines_after_send.empty());
  }
}

TEST(BlockReply, EchoesIndexAndSizeAndPadsThePartialBlockWithZeros) {
  const ImageDescriptor image = image_of_1500_bytes();
  const StreamAnswer a = answer(encode_block_request(1, 1024));
  const std::vector<uint8_t> reply = reply_of(a);
  ASSERT_EQ(reply.size(), 1032u);
  EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 4, reply.begin() + 8),
            (std::vector<uint8_t>{0, 1, 4, 0}));
  EXPECT_TRUE(std::equal(reply.begin() + 8, reply.begin() + 8 + 476, image.body.begin() + 1024));
  EXPECT_TRUE(std::all_of(reply.begin() + 8 + 476, reply.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(read_be32(std::span(reply).first<4>()), byte_sum(std::span(reply).subspan(4)));
}

TEST(AnswerBlockRequest, BeginAndDoneLinesAroundTheSend) {
  const StreamAnswer first = answer(encode_block_request(0, 1024), 2);
  EXPECT_EQ(
      texts(first.lines_before_send),
      (std::vector<std::string>{"Begin uploading language 51 to 192.168.2.170 (" + kNow + ") ...\n",
                                "aa02a8c0: 0\n"}));
  EXPECT_TRUE(first.lines_after_send.empty());
  const StreamAnswer last = answer(encode_block_request(1, 1024), 1);
  EXPECT_TRUE(last.lines_before_send.empty());
  EXPECT_EQ(
      texts(last.lines_after_send),
      (std::vector<std::string>{"Done uploading language 51 to 192.168.2.170 (" + kNow + ")\n"}));
  EXPECT_TRUE(answer(encode_block_request(0, 1024), 0).lines_before_send.empty());
}

TEST(AnswerBlockRequest, OneBlockImagePrintsBothLinesForBlockZero) {
  ImageDescriptor image = image_of_1500_bytes();
  image.body_size = 10;
  image.block_count = 1;
  image.option_number = 100;
  StreamAnswer a;
  answer_block_request(encode_block_request(0, 1024), kBox, image, 1, fixed_clock, a);
  EXPECT_EQ(a.lines_before_send.size(), 1u);
  EXPECT_EQ(texts(a.lines_after_send),
            (std::vector<std::string>{"Done uploading code to 192.168.2.170 (" + kNow + ")\n"}));
  EXPECT_EQ(a.reply_length, kBlockReplyBytes);
}

TEST(AnswerBlockRequest, RejectedRequestsGetSilenceAndALevel1Line) {
  std::array<uint8_t, 12> bad_sum{0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0x80};
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    std::string line;
  };
  const auto as_vector = [](const auto& bytes) {
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  };
  const std::vector<Case> cases{
      {"wrong sum", as_vector(bad_sum), "aa02a8c0: invalid sum: hsum 0x0 != csum 0x10000\n"},
      {"block size 512", as_vector(encode_block_request(0, 512)),
       "aa02a8c0: unknown block size 200\n"},
      {"index past the end", as_vector(encode_block_request(2, 1024)),
       "aa02a8c0: unknown index 2 for block size 1024\n"},
      {"largest index", as_vector(encode_block_request(65535, 1024)),
       "aa02a8c0: unknown index 65535 for block size 1024\n"},
      {"short datagram", {1, 2, 3}, "aa02a8c0: short request of 3 bytes\n"},
      {"empty datagram", {}, "aa02a8c0: short request of 0 bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StreamAnswer a = answer(c.datagram, 1);
    EXPECT_EQ(a.reply_length, 0u);
    EXPECT_EQ(texts(a.lines_before_send), std::vector<std::string>{c.line});
    EXPECT_TRUE(answer(c.datagram, 0).lines_before_send.empty());
  }
}

}  // namespace
}  // namespace velmorin
