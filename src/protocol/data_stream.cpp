// The data stream protocol on an image's data port: a box asks for the body's length and for
// its 1024-byte blocks, in any order and as often as it likes. Each image has its own thread
// and socket; the threads share only the output routes, and keep no state between requests.
#include <algorithm>
#include <memory>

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

void encode_block_reply(const ImageDescriptor& image, std::span<const uint8_t, 4> index_and_size,
                        std::span<uint8_t, kBlockReplyBytes> reply) {
  const std::size_t index = read_be16(index_and_size.first<2>());
  std::copy(index_and_size.begin(), index_and_size.end(), reply.begin() + 4);
  // The body is followed by 1024 zero bytes, so a partial last block is copied whole.
  std::copy_n(image.body.begin() + static_cast<std::ptrdiff_t>(index * kBlockBytes), kBlockBytes,
              reply.begin() + 8);
  write_be32(reply.first<4>(), byte_sum(index_and_size) + image.block_sums[index]);
}

namespace {

// Judges one request: appends its lines to `before` and `after` and writes its reply into
// `reply`. Returns the reply's length, 0 when nothing is sent.
std::size_t judge_block_request(std::span<const uint8_t> datagram, platform::Ipv4Endpoint sender,
                                const ImageDescriptor& image, int verbose_level,
                                const TimeStamper& now, std::string& before,
                                std::span<uint8_t, kBlockReplyBytes> reply, std::string& after) {
  const bool reporting = verbose_level >= 1;
  const std::optional<BlockRequest> request = decode_block_request(datagram);
  if (!request) {
    if (reporting) {
      append_text(before, "%s: short request of %zu bytes\n", address_word(sender.address).c_str(),
                  datagram.size());
    }
    return 0;
  }
  if (request->stored_sum != request->computed_sum) {
    if (reporting) {
      append_text(before, "%s: invalid sum: hsum 0x%x != csum 0x%x\n",
                  address_word(sender.address).c_str(), reverse_bytes(request->stored_sum),
                  reverse_bytes(request->computed_sum));
    }
    return 0;
  }
  if (request->block_size == 0) {
    const auto info = encode_info_reply(static_cast<uint32_t>(image.body_size));
    std::copy(info.begin(), info.end(), reply.begin());
    return info.size();
  }
  if (request->block_size != kBlockBytes) {
    if (reporting) {
      append_text(before, "%s: unknown block size %x\n", address_word(sender.address).c_str(),
                  request->block_size);
    }
    return 0;
  }
  const int index = request->block_index;
  if (index >= image.block_count) {
    if (reporting) {
      append_text(before, "%s: unknown index %d for block size %d\n",
                  address_word(sender.address).c_str(), index, request->block_size);
    }
    return 0;
  }
  if (index == 0 && reporting) {
    append_text(before, "Begin uploading %s to %s (%s) ...\n",
                kind_label(image.option_number).c_str(), dotted_address(sender.address).c_str(),
                now().c_str());
  }
  if (verbose_level >= 2) {
    append_text(before, "%s: %d\n", address_word(sender.address).c_str(), index);
  }
  encode_block_reply(image, datagram.subspan<8, 4>(), reply);
  if (index == image.block_count - 1 && reporting) {
    append_text(after, "Done uploading %s to %s (%s)\n", kind_label(image.option_number).c_str(),
                dotted_address(sender.address).c_str(), now().c_str());
  }
  return kBlockReplyBytes;
}

void print_lines(MessageSink& out, const std::string& lines) {
  if (!lines.empty()) {
    const Message batch_lines{Route::console, lines};
    out.send(std::span(&batch_lines, 1));
  }
}

}  // namespace

void answer_block_request(std::span<const uint8_t> datagram, platform::Ipv4Endpoint sender,
                          const ImageDescriptor& image, int verbose_level,
                          const TimeStamper& now, StreamAnswer& answer) {
  answer.lines_before_send.clear();
  answer.lines_after_send.clear();
  answer.reply_length = judge_block_request(datagram, sender, image, verbose_level, now,
                                            answer.lines_before_send, answer.reply,
                                            answer.lines_after_send);
}

std::size_t answer_block_requests(std::span<const platform::ReceivedDatagram> requests,
                                  const ImageDescriptor& image, int verbose_level,
                                  const TimeStamper& now, StreamBatch& batch) {
  batch.lines_before_send.clear();
  batch.lines_after_send.clear();
  batch.outgoing_count = 0;
  std::size_t answered = 0;
  while (answered < requests.size() && answered < platform::kMaxBatchDatagrams &&
         batch.lines_after_send.empty()) {
    const platform::ReceivedDatagram& request = requests[answered];
    auto& reply = batch.replies[batch.outgoing_count];
    const std::size_t length =
        judge_block_request(request.buffer.first(request.length), request.sender, image,
                            verbose_level, now, batch.lines_before_send, reply,
                            batch.lines_after_send);
    if (length != 0) {
      batch.outgoing[batch.outgoing_count++] = {std::span(reply).first(length), request.sender};
    }
    ++answered;
  }
  return answered;
}

void data_stream_thread(ImageDescriptor& image, int verbose_level, MessageSink& out,
                        const TimeStamper& now) {
  // One allocation for the thread's life: request buffers, their slots and the batch answer.
  struct Buffers {
    std::array<std::array<uint8_t, kBlockRequestBytes>, platform::kMaxBatchDatagrams> requests{};
    std::array<platform::ReceivedDatagram, platform::kMaxBatchDatagrams> slots{};
    StreamBatch batch;
  };
  const auto buffers = std::make_unique<Buffers>();
  for (std::size_t i = 0; i < buffers->slots.size(); ++i) {
    buffers->slots[i].buffer = buffers->requests[i];
  }
  StreamBatch& batch = buffers->batch;
  for (;;) {
    const std::size_t received = platform::receive_batch(image.data_socket, buffers->slots);
    std::span<const platform::ReceivedDatagram> pending =
        std::span(buffers->slots).first(received);
    while (!pending.empty()) {
      pending = pending.subspan(
          answer_block_requests(pending, image, verbose_level, now, batch));
      print_lines(out, batch.lines_before_send);
      platform::send_batch(image.data_socket, batch.sends());
      print_lines(out, batch.lines_after_send);
    }
  }
}

}  // namespace velmorin
