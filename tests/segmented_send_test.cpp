// A data port's run of replies to one box leaves as one segmented send (Linux's UDP
// segmentation), and stays so after datagrams no reply can reach: a destination port 0 must not
// turn segmenting off for the process. POSIX only: it forges datagrams with a raw socket.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "common/bytes.h"
#include "image/image.h"
#include "platform/tool_platform.h"
#include "protocol/protocol.h"

namespace velmorin {
namespace {

using platform::kLoopbackAddress;

platform::UdpSocket bound_socket() {
  platform::UdpSocket socket = platform::open_udp_socket();
  EXPECT_TRUE(platform::bind_wildcard(socket, 0));
  return socket;
}

// Sends `payload` to 127.0.0.1:`port` as a UDP datagram from source port 0, which no ordinary
// socket can send. False when this process may not open a raw socket.
bool send_from_port_zero(uint16_t port, std::span<const uint8_t> payload) {
  const int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
  if (raw < 0) return false;
  std::vector<uint8_t> datagram(8 + payload.size());
  const std::span<uint8_t> header(datagram);
  write_be16(header.subspan<0, 2>(), 0);  // source port
  write_be16(header.subspan<2, 2>(), port);
  write_be16(header.subspan<4, 2>(), static_cast<uint16_t>(datagram.size()));
  write_be16(header.subspan<6, 2>(), 0);  // no checksum
  std::copy(payload.begin(), payload.end(), datagram.begin() + 8);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(kLoopbackAddress);
  const bool sent = ::sendto(raw, datagram.data(), datagram.size(), 0,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                    static_cast<ssize_t>(datagram.size());
  ::close(raw);
  return sent;
}

// Datagrams waiting on `socket`, received one by one until none comes within a second.
int drain(platform::UdpSocket& socket, std::size_t expected_length) {
  std::array<uint8_t, 2048> buffer{};
  int count = 0;
  for (int i = 0; i < 100; ++i) {
    std::size_t length = 0;
    platform::Ipv4Endpoint sender;
    if (platform::receive_from_within(socket, buffer, length, sender, 1000) !=
        platform::Received::datagram) {
      break;
    }
    EXPECT_EQ(length, expected_length);
    ++count;
  }
  return count;
}

class SegmentedSend : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef __linux__
    GTEST_SKIP() << "only Linux segments UDP sends";
#endif
    image_.body_size = 8 * kBlockBytes;
    size_body(image_.body, image_.body_size);
    index_blocks(image_);
    box_port_ = platform::local_port(box_);
    data_port_ = platform::local_port(data_);
    // A first run shows whether this system segments at all.
    const std::size_t before = platform::segmented_sends();
    ASSERT_EQ(answer_and_send(send_requests(3)), 3u);
    EXPECT_EQ(drain(box_, kBlockReplyBytes), 3);
    if (platform::segmented_sends() == before) GTEST_SKIP() << "this system does not segment";
  }

  // The box asks for `count` blocks back to back; they wait on the data port.
  std::size_t send_requests(uint16_t count) {
    for (uint16_t index = 0; index < count; ++index) {
      const auto request = encode_block_request(index, kBlockBytes);
      EXPECT_TRUE(platform::send_to(box_, request, {kLoopbackAddress, data_port_}));
    }
    return count;
  }

  // What the data port's thread does with one batch: receive what waits, answer, send. Returns
  // how many requests were received.
  std::size_t answer_and_send(std::size_t expected) {
    std::array<std::array<uint8_t, kBlockRequestBytes>, platform::kMaxBatchDatagrams> buffers{};
    std::array<platform::ReceivedDatagram, platform::kMaxBatchDatagrams> slots{};
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i].buffer = buffers[i];
    // Datagrams on loopback are queued by the time send_to returns; a batch may still come short
    // of them on a busy machine, so receive until every one has come.
    std::size_t received = 0;
    for (int tries = 0; received < expected && tries < 10; ++tries) {
      if (platform::wait_for_datagrams(std::span(&data_, 1), 1000).empty()) break;
      const std::size_t now = platform::receive_batch(data_, std::span(slots).subspan(received));
      received += now;
    }
    auto batch = std::make_unique<StreamBatch>();
    const auto requests = std::span(slots).first(received);
    EXPECT_EQ(answer_block_requests(requests, image_, 0, [] { return std::string(); }, *batch),
              received);
    EXPECT_EQ(platform::send_batch(data_, batch->sends()), batch->outgoing_count);
    return received;
  }

  ImageDescriptor image_;
  platform::UdpSocket data_ = bound_socket();
  platform::UdpSocket box_ = bound_socket();
  uint16_t box_port_ = 0;
  uint16_t data_port_ = 0;
};

TEST_F(SegmentedSend, ARunRefusedForItsDestinationLeavesLaterRunsWhole) {
  // Replies to port 0, as a request with a forged source port would earn: Linux refuses them.
  const auto reply = encode_info_reply(1);
  const std::vector<platform::OutgoingDatagram> refused(
      4, platform::OutgoingDatagram{reply, {}, {kLoopbackAddress, 0}});
  EXPECT_EQ(platform::send_batch(data_, refused), 0u);

  const std::size_t before = platform::segmented_sends();
  ASSERT_EQ(answer_and_send(send_requests(8)), 8u);
  EXPECT_EQ(platform::segmented_sends(), before + 1);
  EXPECT_EQ(drain(box_, kBlockReplyBytes), 8);
}

TEST_F(SegmentedSend, RequestsFromPortZeroAreDroppedAndTheNextRunLeavesWhole) {
  const auto request = encode_block_request(0, kBlockBytes);
  if (!send_from_port_zero(data_port_, request) || !send_from_port_zero(data_port_, request)) {
    GTEST_SKIP() << "no raw socket here to forge a source port 0";
  }
  // The two forged requests wait before the box's own: only the box's is received.
  EXPECT_EQ(answer_and_send(send_requests(1)), 1u);
  EXPECT_EQ(drain(box_, kBlockReplyBytes), 1);

  const std::size_t before = platform::segmented_sends();
  ASSERT_EQ(answer_and_send(send_requests(8)), 8u);
  EXPECT_EQ(platform::segmented_sends(), before + 1);
  EXPECT_EQ(drain(box_, kBlockReplyBytes), 8);
}

}  // namespace
}  // namespace velmorin
