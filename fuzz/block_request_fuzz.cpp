// Any datagram on a data port, against three small images. Every reply must carry a correct sum
// and its exact length, answer only a 12-byte request whose own sum holds, and a block reply must
// hold exactly the requested block of the body, zeros past its end.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "common/bytes.h"
#include "fuzz_check.h"
#include "image/image.h"
#include "platform/tool_platform.h"
#include "protocol/protocol.h"

namespace {

using velmorin::fuzzing::require;

// The pattern starts at 1, so even the one-byte image has a body byte that differs from the zero
// padding after it.
velmorin::ImageDescriptor image_of(int32_t body_size) {
  velmorin::ImageDescriptor image;
  image.body.assign(static_cast<std::size_t>(body_size) + velmorin::kBlockBytes, 0);
  for (int32_t i = 0; i < body_size; ++i)
    image.body[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i * 7 + 1);
  image.body_size = body_size;
  velmorin::index_blocks(image);
  image.option_number = 100;
  return image;
}

// Built on the first call and kept for all later inputs. The sizes cover a body of a single byte,
// one that ends inside its second block (1500 = 1024 + 476) and one that fills two blocks exactly.
const std::array<velmorin::ImageDescriptor, 3>& fixed_images() {
  static const std::array<velmorin::ImageDescriptor, 3> images{image_of(1), image_of(1500),
                                                               image_of(2048)};
  return images;
}

std::string fixed_clock() { return "Wed Dec 16 14:28:25 2026"; }

// No reply passes for any datagram; only a reply that was given is judged. The size check has to
// come first, because the fixed offsets read after it need all 12 bytes.
void check_reply(std::span<const uint8_t> datagram, const velmorin::ImageDescriptor& image,
                 const velmorin::StreamAnswer& answer) {
  if (answer.reply_length == 0) return;
  require(datagram.size() == velmorin::kBlockRequestBytes);
  require(velmorin::read_be32(datagram.first<4>()) == velmorin::byte_sum(datagram.subspan(4, 8)));

  const std::span<const uint8_t> reply(answer.reply.data(), answer.reply_length);
  require(velmorin::read_be32(reply.first<4>()) == velmorin::byte_sum(reply.subspan(4)));
  // A block size of 0 asks for the info reply, which carries the body size and the block size
  // instead of data.
  const uint16_t block_size = velmorin::read_be16(datagram.subspan<10, 2>());
  if (block_size == 0) {
    require(reply.size() == velmorin::kInfoReplyBytes);
    require(velmorin::read_be32(reply.subspan<4, 4>()) == static_cast<uint32_t>(image.body_size));
    require(velmorin::read_be32(reply.subspan<8, 4>()) == velmorin::kBlockBytes);
    return;
  }
  require(reply.size() == velmorin::kBlockReplyBytes);
  require(block_size == velmorin::kBlockBytes);
  // Bytes 8 to 11 of the request, index and size, come back as bytes 4 to 7 of the reply.
  require(std::equal(reply.begin() + 4, reply.begin() + 8, datagram.begin() + 8));
  const int32_t index = velmorin::read_be16(datagram.subspan<8, 2>());
  require(index < image.block_count);
  for (int32_t i = 0; i < velmorin::kBlockBytes; ++i) {
    // In the 1500-byte image, block 1 has its last body byte at i = 475 (offset 1499); from i =
    // 476 on, zeros are expected.
    const int32_t at = index * velmorin::kBlockBytes + i;
    const uint8_t expected = at < image.body_size ? image.body[static_cast<std::size_t>(at)] : 0;
    require(reply[static_cast<std::size_t>(8 + i)] == expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> datagram(data, size);
  const velmorin::platform::Ipv4Endpoint sender{velmorin::platform::kLoopbackAddress, 4000};
  // One answer serves all three images, so each call must set reply_length afresh, or a reply left
  // from the previous image would be checked against the next.
  velmorin::StreamAnswer answer;
  for (const velmorin::ImageDescriptor& image : fixed_images()) {
    velmorin::answer_block_request(datagram, sender, image, 2, fixed_clock, answer);
    check_reply(datagram, image, answer);
  }
  return 0;
}
