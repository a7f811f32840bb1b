// The data stream protocol on an image's data port: a box asks for the body's length and for
// its 1024-byte blocks, in any order and as often as it likes. Each image has its own thread
// and socket; the threads share only the output routes, and keep no state between requests.
#include <algorithm>

#include "common/bytes.h"
#include "image/image.h"
#include "protocol/protocol.h"

namespace velmorin {

std::optional<BlockRequest> decode_block_request(std::span<const uint8_t> datagram) {
  if (datagram.size() != kBlockRequestBytes) return std::nullopt;
  const auto request = datagram.first<kBlockRequestBytes>();
  return BlockRequest{read_be32(request.subspan<0, 4>()), byte_sum(request.subspan<4, 8>()),
                      read_be16(request.subspan<8, 2>()), read_be16(request.subspan<10, 2>())};
}

std::array<uint8_t, kBlockRequestBytes> encode_block_request(uint16_t block_index,
                                                             uint16_t block_size) {
  std::array<uint8_t, kBlockRequestBytes> request{};
  const std::span<uint8_t, kBlockRequestBytes> out(request);
  write_be16(out.subspan<8, 2>(), block_index);
  write_be16(out.subspan<10, 2>(), block_size);
  write_be32(out.subspan<0, 4>(), byte_sum(out.subspan<4, 8>()));
  return request;
}

std::array<uint8_t, kInfoReplyBytes> encode_info_reply(uint32_t body_size) {
  std::array<uint8_t, kInfoReplyBytes> reply{};
  const std::span<uint8_t, kInfoReplyBytes> out(reply);
  write_be32(out.subspan<4, 4>(), body_size);
  write_be16(out.subspan<10, 2>(), static_cast<uint16_t>(kBlockBytes));
  write_be32(out.subspan<0, 4>(), byte_sum(out.subspan<4, 8>()));
  return reply;
}

std::array<uint8_t, kBlockReplyBytes> encode_block_reply(
    const ImageDescriptor& image, std::span<const uint8_t, 4> index_and_size) {
  std::array<uint8_t, kBlockReplyBytes> reply{};
  const std::span<uint8_t, kBlockReplyBytes> out(reply);
  const std::size_t index = read_be16(index_and_size.first<2>());
  std::copy(index_and_size.begin(), index_and_size.end(), reply.begin() + 4);
  // The body is followed by 1024 zero bytes, so a partial last block is copied whole.
  std::copy_n(image.body.begin() + static_cast<std::ptrdiff_t>(index * kBlockBytes), kBlockBytes,
              reply.begin() + 8);
  write_be32(out.subspan<0, 4>(), byte_sum(out.subspan<4, kBlockReplyBytes - 4>()));
  return reply;
}

void answer_block_request(std::span<const uint8_t> datagram, platform::Ipv4Endpoint sender,
                          const ImageDescriptor& image, int verbose_level, const TimeStamper& now,
                          StreamAnswer& answer) {
  answer.lines_before_send.clear();
  answer.lines_after_send.clear();
  answer.reply_length = 0;
  const auto report = [&](std::vector<Message>& lines, std::string text) {
    if (verbose_level >= 1) lines.push_back({Route::console, std::move(text)});
  };

  const std::optional<BlockRequest> request = decode_block_request(datagram);
  if (!request) {
    report(answer.lines_before_send,
           format_text("%s: short request of %zu bytes\n", address_word(sender.address).c_str(),
                       datagram.size()));
    return;
  }
  if (request->stored_sum != request->computed_sum) {
    report(answer.lines_before_send,
           format_text("%s: invalid sum: hsum 0x%x != csum 0x%x\n",
                       address_word(sender.address).c_str(), reverse_bytes(request->stored_sum),
                       reverse_bytes(request->computed_sum)));
    return;
  }
  if (request->block_size == 0) {
    const auto info = encode_info_reply(static_cast<uint32_t>(image.body_size));
    std::copy(info.begin(), info.end(), answer.reply.begin());
    answer.reply_length = info.size();
    return;
  }
  if (request->block_size != kBlockBytes) {
    report(answer.lines_before_send,
           format_text("%s: unknown block size %x\n", address_word(sender.address).c_str(),
                       request->block_size));
    return;
  }
  const int index = request->block_index;
  if (index >= image.block_count) {
    report(answer.lines_before_send,
           format_text("%s: unknown index %d for block size %d\n",
                       address_word(sender.address).c_str(), index, request->block_size));
    return;
  }
  if (index == 0) {
    report(
        answer.lines_before_send,
        format_text("Begin uploading %s to %s (%s) ...\n", kind_label(image.option_number).c_str(),
                    dotted_address(sender.address).c_str(), now().c_str()));
  }
  if (verbose_level >= 2) {
    answer.lines_before_send.push_back(
        {Route::console, format_text("%s: %d\n", address_word(sender.address).c_str(), index)});
  }
  answer.reply = encode_block_reply(image, datagram.subspan<8, 4>());
  answer.reply_length = kBlockReplyBytes;
  if (index == image.block_count - 1) {
    report(answer.lines_after_send,
           format_text("Done uploading %s to %s (%s)\n", kind_label(image.option_number).c_str(),
                       dotted_address(sender.address).c_str(), now().c_str()));
  }
}

void data_stream_thread(ImageDescriptor& image, int verbose_level, MessageSink& out,
                        const TimeStamper& now) {
  std::array<uint8_t, kBlockRequestBytes> buffer{};
  StreamAnswer answer;
  for (;;) {
    std::size_t length = 0;
    platform::Ipv4Endpoint sender;
    if (platform::receive_from(image.data_socket, buffer, length, sender) !=
        platform::Received::datagram) {
      continue;
    }
    answer_block_request(std::span(buffer).first(length), sender, image, verbose_level, now,
                         answer);
    out.send(answer.lines_before_send);
    if (answer.reply_length != 0) {
      platform::send_to(image.data_socket, std::span(answer.reply).first(answer.reply_length),
                        sender);
    }
    out.send(answer.lines_after_send);
  }
}

}  // namespace velmorin
