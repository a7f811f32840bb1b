// The box's side of the protocols: descriptors, info replies and block replies read back from
// what the server's own encoders produce.
#include <gtest/gtest.h>

#include "image/image.h"
#include "protocol/protocol.h"

namespace velmorin {
namespace {

// Every address text the operator may give with -h, empty and with spaces included, and the
// ports' extremes: the box and the log reader read back what the server wrote.
TEST(Descriptor, ReadsBackWhatTheServerWrites) {
  // Fixed texts pin the format itself; the round trip below would also pass if writer and reader
  // shared the same mistake.
  EXPECT_EQ(encode_descriptor("192.168.2.170", 8500), "udp: 192.168.2.170 8500 123");
  // An empty address still keeps the spaces on both its sides, hence two in a row.
  EXPECT_EQ(encode_descriptor("", 8501), "udp:  8501 123");
  for (const std::string address :
       {"192.168.2.170", "", " ", "a b", "my host  ", "a\tb", "1 2 3"}) {
    for (const int port : {1, 8500, 65535}) {
      SCOPED_TRACE("'" + address + "' " + std::to_string(port));
      // The address "1 2 3" gives "udp: 1 2 3 8500 123", which reads back only if the reader takes
      // the port from the end and leaves earlier numbers in the address.
      EXPECT_EQ(decode_descriptor(encode_descriptor(address, port)),
                (DescriptorTarget{address, static_cast<uint16_t>(port)}));
    }
  }
}

TEST(Descriptor, IsReadOnlyAsTheServerWritesIt) {
  struct Case {
    std::string answer;
    // Empty when the answer must be refused as a whole, which differs from an accepted answer with
    // an empty address; the port is then not compared.
    std::optional<std::string> address;
    uint16_t port;
  };
  // The refused ports include 0 and 65536, just outside the range, and 08500, which the server
  // would not write. "udp: 8500 123" is refused for its single space, where an empty address has
  // two.
  const std::vector<Case> cases{
      {"udp: 192.168.2.170 8500 123", "192.168.2.170", 8500},
      {"udp: 10.0.0.5 65535 123", "10.0.0.5", 65535},
      {"udp: 10.0.0.5 1 123", "10.0.0.5", 1},
      {"udp: server.example 8500 123", "server.example", 8500},
      // A server started with -h alone: no address, which the box must not read as one.
      {"udp:  8500 123", "", 8500},
      // Any text the operator gave with -h, spaces included: the port is read from the end.
      {"udp: a\tb 8500 123", "a\tb", 8500},
      {"udp: a b 8500 123", "a b", 8500},
      {"udp: 10.0.0.5  8500 123", "10.0.0.5 ", 8500},
      {"none", std::nullopt, 0},
      {"testok", std::nullopt, 0},
      {"", std::nullopt, 0},
      {"udp: 10.0.0.5", std::nullopt, 0},
      {"udp: 10.0.0.5 8500", std::nullopt, 0},
      {"udp: 10.0.0.5 8500 124", std::nullopt, 0},
      {"udp: 10.0.0.5 8500 123 ", std::nullopt, 0},
      {"udp: 8500 123", std::nullopt, 0},
      {"udp: 123", std::nullopt, 0},
      {"udp:\t10.0.0.5 8500 123", std::nullopt, 0},
      {"udp: 10.0.0.5 08500 123", std::nullopt, 0},
      {"udp: 10.0.0.5 0 123", std::nullopt, 0},
      {"udp: 10.0.0.5 -1 123", std::nullopt, 0},
      {"udp: 10.0.0.5 +8500 123", std::nullopt, 0},
      {"udp: 10.0.0.5 65536 123", std::nullopt, 0},
      {"udp: 10.0.0.5 99999999999 123", std::nullopt, 0},
      {"udp: 10.0.0.5 85x0 123", std::nullopt, 0},
      {"tcp: 10.0.0.5 8500 123", std::nullopt, 0},
      {"UDP: 10.0.0.5 8500 123", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const std::optional<DescriptorTarget> target = decode_descriptor(c.answer);
    // Stops the test on a mismatch, because the lines below read both optionals.
    ASSERT_EQ(target.has_value(), c.address.has_value());
    if (!target) continue;
    EXPECT_EQ(target->address, *c.address);
    EXPECT_EQ(target->port, c.port);
  }
}

TEST(BoxSide, InfoReplyIsReadOnlyWithItsLengthAndSumRight) {
  // The first four bytes hold the sum of the others: 0x05 + 0xdc + 0x04 = 0xe5. Then come the body
  // size, 0x05dc = 1500, and the block size, 0x0400 = 1024.
  const std::vector<uint8_t> known{0, 0, 0, 0xe5, 0, 0, 0x05, 0xdc, 0, 0, 0x04, 0};
  const std::optional<InfoReply> info = decode_info_reply(known);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->body_size, 1500u);
  EXPECT_EQ(info->block_size, 1024);

  // Four different bytes, so a swapped or dropped one would show in the size.
  const auto encoded = encode_info_reply(0x01020304);
  EXPECT_EQ(decode_info_reply(encoded)->body_size, 0x01020304u);

  std::vector<uint8_t> damaged = known;
  // Turns 0xdc into 0xdd: the bytes now add up to 0xe6 while the reply still states 0xe5.
  damaged[7] ^= 1;
  EXPECT_FALSE(decode_info_reply(damaged));
  // The byte cut off is a zero, as is the one appended below, so the sum stays right and only the
  // length can give these replies away.
  EXPECT_FALSE(decode_info_reply(std::span(known).first(11)));
  std::vector<uint8_t> longer = known;
  longer.push_back(0);
  EXPECT_FALSE(decode_info_reply(longer));
}

TEST(BoxSide, BlockReplyIsCheckedForLengthSumAndEchoedIndexAndSize) {
  std::vector<uint8_t> payload(2500);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  const std::vector<uint8_t> file =
      make_image_file({"00000000", 0, 0x201, 0x1000, 0x0203}, "+jbz", payload);
  ImageDescriptor image;
  image.body.assign(file.begin() + kImageHeaderBytes, file.end());
  // Taken before the padding is added, so that it counts the real body only.
  image.body_size = static_cast<int32_t>(image.body.size());
  // One more block of zeros lets a full block be read from any start within the body, the short
  // last block included.
  image.body.resize(image.body.size() + kBlockBytes, 0);
  index_blocks(image);

  // Two bytes of index and two of block size, high byte first: block 1, 0x0400 = 1024 bytes.
  const std::array<uint8_t, 4> block_1{0, 1, 4, 0};
  std::array<uint8_t, kBlockReplyBytes> reply{};
  encode_block_reply(image, block_1, reply);
  const std::vector<uint8_t> good(reply.begin(), reply.end());
  std::vector<uint8_t> flipped = good;
  // Flipping one bit moves this byte by 16 up or down, so the sum cannot come out the same.
  flipped[500] ^= 0x10;
  // Asks for block 1 again but with 0x0200 = 512 as the size. The server's encoder builds the
  // reply, so the echoed size is what sets it apart.
  const std::array<uint8_t, 4> half_size{0, 1, 2, 0};
  std::array<uint8_t, kBlockReplyBytes> other_size{};
  encode_block_reply(image, half_size, other_size);

  struct Case {
    std::string name;
    std::vector<uint8_t> datagram;
    uint16_t expected_index;
    BlockReplyVerdict verdict;
  };
  const std::vector<Case> cases{
      {"the block asked for", good, 1, BlockReplyVerdict::valid},
      {"another block", good, 2, BlockReplyVerdict::other_index},
      {"one byte short", {good.begin(), good.end() - 1}, 1, BlockReplyVerdict::wrong_length},
      {"a changed data byte", flipped, 1, BlockReplyVerdict::sum_mismatch},
      {"another block size",
       {other_size.begin(), other_size.end()},
       1,
       BlockReplyVerdict::wrong_size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BlockReplyCheck check = decode_block_reply(c.datagram, c.expected_index);
    EXPECT_EQ(check.verdict, c.verdict);
    // A refused reply hands out no data, whatever the reason for the refusal.
    EXPECT_EQ(check.data.empty(), c.verdict != BlockReplyVerdict::valid);
  }
  const BlockReplyCheck valid = decode_block_reply(good, 1);
  // Has to hold before the comparison below, which would pass on empty data. Block 1 starts
  // kBlockBytes into the body.
  ASSERT_EQ(valid.data.size(), static_cast<std::size_t>(kBlockBytes));
  EXPECT_TRUE(std::equal(valid.data.begin(), valid.data.end(), image.body.begin() + kBlockBytes));
}

}  // namespace
}  // namespace velmorin
