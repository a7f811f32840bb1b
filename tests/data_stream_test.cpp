/*
 * Checks how a request for one block of an image becomes a reply and log lines.
 * encode_block_request makes the datagram, and answer_block_request turns it into a StreamAnswer:
 * the reply bytes with their length, and the text to print before and after the send. A rejected
 * request leaves the length at 0. The burst test puts the same requests through that call and
 * through answer_block_requests, and expects the same lines and, for each box, the same replies.
 * Images are built in memory in a fixed order: body, then body_size, then index_blocks.
 */
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <tuple>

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
  // The body has one block of zeros beyond body_size, so a full 1024 bytes can be taken even for
  // the last block, which runs from 1024 to 2048, past the 1500 real bytes.
  image.body.resize(1500 + kBlockBytes, 0);
  std::iota(image.body.begin(), image.body.begin() + 1500, uint8_t{1});
  image.body_size = 1500;
  index_blocks(image);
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

TEST(InfoReply, CarriesBodyLengthAndBlockSizeWhateverTheIndex) {
  // Body length 1500 is 0x05dc and block size 1024 is 0x0400; the leading sum is 0x05 + 0xdc +
  // 0x04 = 0xe5. A requested size of 0 asks for this reply, and the index plays no part.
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
  // Four bytes of sum, four of index and size, and a full block of 1024, even though the image has
  // only 1500 - 1024 = 476 bytes left for it.
  ASSERT_EQ(reply.size(), 1032u);
  EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 4, reply.begin() + 8),
            (std::vector<uint8_t>{0, 1, 4, 0}));
  EXPECT_TRUE(std::equal(reply.begin() + 8, reply.begin() + 8 + 476, image.body.begin() + 1024));
  EXPECT_TRUE(std::all_of(reply.begin() + 8 + 476, reply.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(read_be32(std::span(reply).first<4>()), byte_sum(std::span(reply).subspan(4)));
}

TEST(AnswerBlockRequest, BeginAndDoneLinesAroundTheSend) {
  // 1500 bytes make two blocks, so block 0 only begins the upload and block 1 only ends it. Level
  // 2 adds the line with the box's address word and the index.
  const StreamAnswer first = answer(encode_block_request(0, 1024), 2);
  EXPECT_EQ(first.lines_before_send,
            "Begin uploading language 51 to 192.168.2.170 (" + kNow + ") ...\naa02a8c0: 0\n");
  EXPECT_TRUE(first.lines_after_send.empty());
  const StreamAnswer last = answer(encode_block_request(1, 1024), 1);
  EXPECT_TRUE(last.lines_before_send.empty());
  EXPECT_EQ(last.lines_after_send, "Done uploading language 51 to 192.168.2.170 (" + kNow + ")\n");
  EXPECT_TRUE(answer(encode_block_request(0, 1024), 0).lines_before_send.empty());
}

TEST(AnswerBlockRequest, OneBlockImagePrintsBothLinesForBlockZero) {
  ImageDescriptor image = image_of_1500_bytes();
  // Shrinking the image to 10 bytes leaves one block, which is first and last at once;
  // index_blocks has to run again after the size has changed.
  image.body_size = 10;
  index_blocks(image);
  image.option_number = 100;
  StreamAnswer a;
  answer_block_request(encode_block_request(0, 1024), kBox, image, 1, fixed_clock, a);
  EXPECT_EQ(a.lines_before_send, "Begin uploading code to 192.168.2.170 (" + kNow + ") ...\n");
  EXPECT_EQ(a.lines_after_send, "Done uploading code to 192.168.2.170 (" + kNow + ")\n");
  EXPECT_EQ(a.reply_length, kBlockReplyBytes);
}

TEST(AnswerBlockRequest, RejectedRequestsGetSilenceAndALevel1Line) {
  // The two bytes of 0x80 lie behind the sum field and add up to 0x100; the line prints that sum
  // byte-reversed as 0x10000, against the 0 in the datagram.
  std::array<uint8_t, 12> bad_sum{0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0x80};
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    std::string line;
  };
  const auto as_vector = [](const auto& bytes) {
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  };
  // The rejected block size is printed in hex, 512 as 200, while the index and the 1024 beside it
  // are decimal.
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
    EXPECT_EQ(a.lines_before_send, c.line);
    EXPECT_TRUE(answer(c.datagram, 0).lines_before_send.empty());
  }
}

// An answer may be answered into again and again, as the fuzz target does: each time it holds
// that request's lines and reply alone, nothing of the request before.
TEST(AnswerBlockRequest, AReusedAnswerHoldsOnlyTheLatestRequest) {
  const ImageDescriptor image = image_of_1500_bytes();
  const auto as_vector = [](const auto& bytes) {
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  };
  // The order matters: rows that fill a field come before rows that must leave it empty, so text
  // or a length left over from an earlier row would show. The last two rows, at level 0, print
  // nothing at all.
  const struct {
    const char* name;
    std::vector<uint8_t> datagram;
    int verbose;
  } rows[] = {
      {"first block, both lines before", as_vector(encode_block_request(0, 1024)), 2},
      {"last block, a line after", as_vector(encode_block_request(1, 1024)), 1},
      {"info, no line", as_vector(encode_block_request(0, 0)), 1},
      {"last block again", as_vector(encode_block_request(1, 1024)), 2},
      {"rejected", {1, 2, 3}, 1},
      {"first block, quiet", as_vector(encode_block_request(0, 1024)), 0},
      {"rejected, quiet", as_vector(encode_block_request(0, 512)), 0},
  };
  StreamAnswer reused;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    answer_block_request(row.datagram, kBox, image, row.verbose, fixed_clock, reused);
    const StreamAnswer fresh = answer(row.datagram, row.verbose);
    EXPECT_EQ(reused.lines_before_send, fresh.lines_before_send);
    EXPECT_EQ(reused.lines_after_send, fresh.lines_after_send);
    EXPECT_EQ(reply_of(reused), reply_of(fresh));
  }
}

TEST(BlockReply, EveryBlockCarriesTheByteSumOfItsBytes) {
  // The sizes lie around one block's edge and beyond: 4103 is four blocks and 7 bytes, and 300000
  // takes 293 blocks, so that the index passes 255 and needs its high byte.
  for (const int32_t body_size : {1, 1023, 1024, 1025, 1500, 4103, 300000}) {
    SCOPED_TRACE(body_size);
    ImageDescriptor image;
    image.body.resize(static_cast<std::size_t>(body_size) + kBlockBytes, 0);
    for (int32_t i = 0; i < body_size; ++i) {
      // 1024 * 131 is a multiple of 256, so without i >> 9 every full block would look alike. With
      // it each block is shifted by 2: block 0 starts with 0x80, block 1 with 0x82.
      image.body[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i * 131 + (i >> 9) + 0x80);
    }
    image.body_size = body_size;
    index_blocks(image);
    // The buffer is not cleared between blocks, so each call must write all of it; data left from
    // the block before would show in the zeros that pad the last one.
    std::array<uint8_t, kBlockReplyBytes> reply{};
    for (int32_t index = 0; index < image.block_count; ++index) {
      const std::array<uint8_t, 4> index_and_size{static_cast<uint8_t>(index >> 8),
                                                  static_cast<uint8_t>(index), 4, 0};
      encode_block_reply(image, index_and_size, reply);
      uint32_t expected_sum = 0;
      for (std::size_t at = 4; at < reply.size(); ++at) expected_sum += reply[at];
      ASSERT_EQ(read_be32(std::span(reply).first<4>()), expected_sum) << "block " << index;
      for (int32_t i = 0; i < kBlockBytes; ++i) {
        const int32_t at = index * kBlockBytes + i;
        const uint8_t expected = at < body_size ? image.body[static_cast<std::size_t>(at)] : 0;
        ASSERT_EQ(reply[static_cast<std::size_t>(8 + i)], expected) << "block " << index;
      }
    }
  }
}

// A burst as it leaves the socket: several boxes, several requests of one box, duplicates,
// rejected requests, and two downloads reaching their last block.
TEST(AnswerBlockRequests, ABurstIsAnsweredExactlyAsOneByOne) {
  ImageDescriptor image;
  image.body.resize(3000 + kBlockBytes, 0);
  std::iota(image.body.begin(), image.body.begin() + 3000, uint8_t{3});
  // 3000 bytes are three blocks, the last with 952 bytes, so a request for index 2 ends a
  // download.
  image.body_size = 3000;
  index_blocks(image);
  image.option_number = 100;
  // a and b share an address, a and c share a port; only address and port together tell the boxes
  // apart.
  const platform::Ipv4Endpoint a{0x7f000001, 4001}, b{0x7f000001, 4002}, c{0x0a000005, 4001};
  std::array<uint8_t, 12> bad_sum = encode_block_request(1, 1024);
  bad_sum[0] ^= 1;
  std::vector<std::vector<uint8_t>> datagrams;
  std::vector<platform::Ipv4Endpoint> senders;
  const auto add = [&](std::span<const uint8_t> bytes, platform::Ipv4Endpoint sender) {
    datagrams.emplace_back(bytes.begin(), bytes.end());
    senders.push_back(sender);
  };
  for (const auto& [index, size, sender] :
       std::vector<std::tuple<uint16_t, uint16_t, platform::Ipv4Endpoint>>{{0, 1024, a},
                                                                           {0, 0, b},
                                                                           {0, 1024, b},
                                                                           {1, 1024, a},
                                                                           {1, 1024, a},
                                                                           {0, 1024, c},
                                                                           {2, 1024, a},
                                                                           {1, 1024, b},
                                                                           {9, 1024, c},
                                                                           {1, 512, c},
                                                                           {2, 1024, b},
                                                                           {2, 1024, b},
                                                                           {1, 1024, c}}) {
    add(encode_block_request(index, size), sender);
  }
  add(bad_sum, a);
  add(std::array<uint8_t, 5>{}, c);
  add(encode_block_request(2, 1024), c);

  struct Sent {
    std::vector<uint8_t> bytes;
    platform::Ipv4Endpoint destination;
    bool operator==(const Sent&) const = default;
  };
  std::string one_by_one_lines;
  std::vector<Sent> one_by_one_sends;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    StreamAnswer answer;
    answer_block_request(datagrams[i], senders[i], image, 2, fixed_clock, answer);
    one_by_one_lines += answer.lines_before_send + answer.lines_after_send;
    if (answer.reply_length != 0) {
      one_by_one_sends.push_back({reply_of(answer), senders[i]});
    }
  }

  std::vector<platform::ReceivedDatagram> slots;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    slots.push_back({datagrams[i], datagrams[i].size(), senders[i]});
  }
  std::string batch_lines;
  std::vector<Sent> batch_sends;
  std::vector<std::size_t> parts;
  auto batch = std::make_unique<StreamBatch>();
  // Each call may answer only the front of what is pending and returns how many requests it took;
  // the rest is passed in again. A return of 0 would keep this loop from ending.
  for (std::span<const platform::ReceivedDatagram> pending(slots); !pending.empty();) {
    const std::size_t answered = answer_block_requests(pending, image, 2, fixed_clock, *batch);
    parts.push_back(answered);
    pending = pending.subspan(answered);
    batch_lines += batch->lines_before_send + batch->lines_after_send;
    for (const platform::OutgoingDatagram& sent : batch->sends()) {
      // A reply is the head followed by the tail. The bytes are copied here because the next call
      // reuses batch.
      std::vector<uint8_t> bytes(sent.head.begin(), sent.head.end());
      bytes.insert(bytes.end(), sent.tail.begin(), sent.tail.end());
      batch_sends.push_back({bytes, sent.destination});
    }
  }
  EXPECT_EQ(batch_lines, one_by_one_lines);
  // A batch may send to different boxes in another order; each box sees its replies in order.
  for (const platform::Ipv4Endpoint box : {a, b, c}) {
    const auto to_box = [box](std::vector<Sent> sends) {
      std::erase_if(sends, [box](const Sent& s) { return s.destination != box; });
      return sends;
    };
    EXPECT_EQ(to_box(batch_sends), to_box(one_by_one_sends)) << box.port;
  }
  EXPECT_EQ(batch_sends.size(), one_by_one_sends.size());
  // Sixteen requests less four refused ones: index 9, block size 512, the changed sum and the
  // 5-byte datagram.
  EXPECT_EQ(one_by_one_sends.size(), 12u);
  // Each part ends at a last block, so its "Done" line follows its own send.
  EXPECT_EQ(parts, (std::vector<std::size_t>{7, 4, 1, 4}));
}

// Each row: the destinations of a batch's replies in arrival order (a letter per box), then
// the order they are sent in.
TEST(OrderRepliesFairly, FewerRepliesFirstEachBoxTogetherInOrder) {
  // In abababc, c has one reply and goes first; a and b have three each, so the tie goes to the
  // one that arrived first, giving caaabbb.
  const struct {
    std::string arrived;
    std::string sent;
  } rows[] = {
      {"", ""},
      {"ba", "ba"},
      {"aa", "aa"},
      {"aab", "baa"},
      {"abc", "abc"},
      {"aaaab", "baaaa"},
      {"abababc", "caaabbb"},
      {"aaaaaaabcbd", "cdbbaaaaaaa"},
      {"aabbcc", "aabbcc"},
      {"cabcab", "ccaabb"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.arrived);
    std::vector<platform::OutgoingDatagram> replies;
    std::vector<uint8_t> arrival(row.arrived.size());
    std::iota(arrival.begin(), arrival.end(), uint8_t{0});
    for (std::size_t i = 0; i < row.arrived.size(); ++i) {
      const auto box = static_cast<uint16_t>(row.arrived[i]);
      // The letter serves as the port, and the head is a one-byte view of the reply's place in
      // arrival, so both can be read back after the sorting. arrival must outlive replies.
      replies.push_back({std::span(arrival).subspan(i, 1), {}, {0x7f000001, box}});
    }
    order_replies_fairly(replies);
    std::string sent;
    std::vector<uint8_t> order;
    for (const platform::OutgoingDatagram& reply : replies) {
      sent += static_cast<char>(reply.destination.port);
      order.push_back(reply.head[0]);
    }
    EXPECT_EQ(sent, row.sent);
    // Within one box, arrival order is kept.
    for (std::size_t i = 0; i + 1 < replies.size(); ++i) {
      if (replies[i].destination == replies[i + 1].destination) {
        EXPECT_LT(order[i], order[i + 1]);
      }
    }
  }
}

}  // namespace
}  // namespace velmorin
