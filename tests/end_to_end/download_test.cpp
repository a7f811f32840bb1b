// The data port of the real server: a box's download, block by block, and the lines it causes.
#include <gtest/gtest.h>

#include "common/bytes.h"
#include "image/image.h"
#include "protocol/protocol.h"
#include "support/images.h"
#include "support/process.h"

namespace velmorin::testing {
namespace {

// Plays a whole download by hand: the length first, then each block in turn, then one index too
// many. The console lines are checked last, when all of them have been caused.
TEST(DataPort, ServesLengthAndEveryBlockOfTheBodyByteForByte) {
  TempDir dir;
  std::vector<uint8_t> payload(2500);
  // The pattern repeats every 256 bytes, a divisor of the block size, so blocks look much alike.
  // The index check in the loop is what tells one block from another.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  const std::vector<uint8_t> file =
      make_image_file({"00000000", 51, 0x301, 0x400, 0x0105}, "+jxz", payload);
  const std::vector<uint8_t> body(file.begin() + kImageHeaderBytes, file.end());
  dir.write_file("lang.jup", file);
  ServerUnderTest server(dir, {"-d2", "lang.jup"});
  ASSERT_TRUE(server.ready());
  LoopbackClient box;

  // A block size of 0 asks for the length of the body instead of a block.
  const auto info = box.ask(server.data_port(0), encode_block_request(0, 0));
  ASSERT_TRUE(info);
  const auto expected_info = encode_info_reply(static_cast<uint32_t>(body.size()));
  EXPECT_EQ(*info, std::vector<uint8_t>(expected_info.begin(), expected_info.end()));
  std::vector<uint8_t> received;
  const int blocks = block_count_of(static_cast<int32_t>(body.size()));
  for (int index = 0; index < blocks; ++index) {
    const auto reply =
        box.ask(server.data_port(0), encode_block_request(static_cast<uint16_t>(index), 1024));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), kBlockReplyBytes);
    // A reply holds the sum in bytes 0 to 3, the index in bytes 4 and 5, and block data from byte
    // 8. The sum covers everything after itself, the index included.
    EXPECT_EQ(read_be32(std::span(*reply).first<4>()), byte_sum(std::span(*reply).subspan(4)));
    EXPECT_EQ(read_be16(std::span(*reply).subspan<4, 2>()), index);
    received.insert(received.end(), reply->begin() + 8, reply->end());
  }
  // Blocks arrive at full size, so three of them give 3072 bytes for a body that is shorter. This
  // check must come first: std::equal would otherwise read past the end of the received bytes.
  ASSERT_GE(received.size(), body.size());
  EXPECT_TRUE(std::equal(body.begin(), body.end(), received.begin()));
  // What follows the body in the last block must be zeros.
  EXPECT_TRUE(std::all_of(received.begin() + static_cast<std::ptrdiff_t>(body.size()),
                          received.end(), [](uint8_t b) { return b == 0; }));

  // Past the end: silence and the line about the index.
  EXPECT_EQ(box.ask(server.data_port(0), encode_block_request(static_cast<uint16_t>(blocks), 1024),
                    1, 300ms),
            std::nullopt);
  ASSERT_TRUE(server.process().wait_for_output("unknown index 3 for block size 1024\n"));
  const std::string out = server.process().standard_output();
  EXPECT_NE(out.find("Begin uploading language 51 to 127.0.0.1 ("), std::string::npos);
  EXPECT_NE(
      out.find("0100007f: 0\n0100007f: 1\n0100007f: 2\nDone uploading language 51 to 127.0.0.1 ("),
      std::string::npos)
      << out;
}

// A burst from one socket, longer than one batch, of block requests with repeats and two info
// requests: every reply arrives whole, exact and in the order asked, the sends that carry
// several replies to one box at once included.
TEST(DataPort, ABurstFromOneSocketIsAnsweredExactlyAndInOrder) {
  TempDir dir;
  const std::vector<uint8_t> file = code_image(2500);
  const std::vector<uint8_t> body(file.begin() + kImageHeaderBytes, file.end());
  dir.write_file("a.zup", file);
  ServerUnderTest server(dir, {"a.zup"});
  ASSERT_TRUE(server.ready());
  // A local copy of what the server holds, from which the expected replies are computed. The extra
  // block of zeros lets the last, partial block be read at full size, while body_size keeps the
  // real length. index_blocks() runs last, on the finished body.
  ImageDescriptor image;
  image.body.assign(body.begin(), body.end());
  image.body.resize(body.size() + kBlockBytes, 0);
  image.body_size = static_cast<int32_t>(body.size());
  index_blocks(image);

  std::vector<std::array<uint8_t, kBlockRequestBytes>> requests;
  for (int i = 0; i < 70; ++i) {
    // The indexes run 0, 1, 2, 0 and so on, so blocks repeat. Requests 30 and 31 ask for the
    // length, which puts two replies of another kind in the middle of the burst.
    const bool info = i == 30 || i == 31;
    requests.push_back(encode_block_request(static_cast<uint16_t>(i % 3), info ? 0 : 1024));
  }
  LoopbackClient box;
  // Everything is sent before the first reply is read, so requests can pile up at the server and
  // be handled together.
  for (const auto& request : requests) box.send(server.data_port(0), request);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    StreamAnswer expected;
    // The protocol code itself produces the expected reply, so a difference points to how the
    // server receives, groups or sends datagrams. Only the first reply_length bytes of the buffer
    // belong to the reply.
    answer_block_request(
        requests[i], {0x7f000001, 0}, image, 0, [] { return std::string(); }, expected);
    const auto reply = box.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, std::vector<uint8_t>(expected.reply.begin(),
                                           expected.reply.begin() + expected.reply_length));
  }
}

TEST(DataPort, OversizedAndShortDatagramsAreDroppedAndServingGoesOn) {
  TempDir dir;
  dir.write_file("a.zup", code_image(100));
  ServerUnderTest server(dir, {"a.zup"});
  ASSERT_TRUE(server.ready());
  LoopbackClient box;
  // One byte more and one byte less than the 12 bytes of a block request. Each is sent once with a
  // short wait, since silence is the expected result.
  const std::vector<uint8_t> oversized(13, 0);
  const std::vector<uint8_t> short_request(11, 0);
  EXPECT_EQ(box.ask(server.data_port(0), oversized, 1, 300ms), std::nullopt);
  EXPECT_EQ(box.ask(server.data_port(0), short_request, 1, 300ms), std::nullopt);
  EXPECT_TRUE(box.ask(server.data_port(0), encode_block_request(0, 1024)));
  EXPECT_TRUE(server.process().wait_for_output("0100007f: short request of 11 bytes\n"));
}

}  // namespace
}  // namespace velmorin::testing
