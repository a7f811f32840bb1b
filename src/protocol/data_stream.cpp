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

std::span<const uint8_t, kBlockBytes> encode_block_reply_head(
    const ImageDescriptor& image, std::span<const uint8_t, 4> index_and_size,
    std::span<uint8_t, kBlockReplyHeadBytes> head) {
  const std::size_t index = read_be16(index_and_size.first<2>());
  std::copy(index_and_size.begin(), index_and_size.end(), head.begin() + 4);
  write_be32(head.first<4>(), byte_sum(index_and_size) + image.block_sums[index]);
  // The body is followed by 1024 zero bytes, so a partial last block is sent whole.
  return std::span(image.body).subspan(index * kBlockBytes).first<kBlockBytes>();
}

void encode_block_reply(const ImageDescriptor& image, std::span<const uint8_t, 4> index_and_size,
                        std::span<uint8_t, kBlockReplyBytes> reply) {
  const auto block =
      encode_block_reply_head(image, index_and_size, reply.first<kBlockReplyHeadBytes>());
  std::copy(block.begin(), block.end(), reply.begin() + kBlockReplyHeadBytes);
}

namespace {

// What a request asks for, or why it gets no reply.
enum class RequestKind { short_request, wrong_sum, info, unknown_size, unknown_index, block };

RequestKind kind_of(const std::optional<BlockRequest>& request, const ImageDescriptor& image) {
  if (!request) return RequestKind::short_request;
  if (request->stored_sum != request->computed_sum) return RequestKind::wrong_sum;
  if (request->block_size == 0) return RequestKind::info;
  if (request->block_size != kBlockBytes) return RequestKind::unknown_size;
  if (request->block_index >= image.block_count) return RequestKind::unknown_index;
  return RequestKind::block;
}

// The two line writers below stay out of line, so that the judgement, inlined where requests
// are answered, does not carry their strings' registers, stack and clean-up into every request.

// Appends the line that says why a request of `kind`, a rejected one, gets no reply.
[[gnu::noinline]] void append_rejection_line(RequestKind kind, std::span<const uint8_t> datagram,
                                             const std::optional<BlockRequest>& request,
                                             platform::Ipv4Endpoint sender, std::string& before) {
  const std::string box = address_word(sender.address);
  switch (kind) {
    case RequestKind::short_request:
      append_text(before, "%s: short request of %zu bytes\n", box.c_str(), datagram.size());
      return;
    case RequestKind::wrong_sum:
      append_text(before, "%s: invalid sum: hsum 0x%x != csum 0x%x\n", box.c_str(),
                  reverse_bytes(request->stored_sum), reverse_bytes(request->computed_sum));
      return;
    case RequestKind::unknown_size:
      append_text(before, "%s: unknown block size %x\n", box.c_str(), request->block_size);
      return;
    case RequestKind::unknown_index:
      append_text(before, "%s: unknown index %d for block size %d\n", box.c_str(),
                  request->block_index, request->block_size);
      return;
    case RequestKind::info:
    case RequestKind::block:
      return;
  }
}

// Appends the lines block `index` prints at verbose level 1 and above: before its send the
// start of a download and, at level 2, the index; after it the end of a download.
[[gnu::noinline]] void append_block_lines(int index, platform::Ipv4Endpoint sender,
                                          const ImageDescriptor& image, int verbose_level,
                                          const TimeStamper& now, std::string& before,
                                          std::string& after) {
  if (index == 0) {
    append_download_line(before, kBeginLine, image.option_number, sender.address, now());
  }
  if (verbose_level >= 2) {
    append_text(before, "%s: %d\n", address_word(sender.address).c_str(), index);
  }
  if (index == image.block_count - 1) {
    append_download_line(after, kDoneLine, image.option_number, sender.address, now());
  }
}

// A reply as judged: the first head_length bytes of the head the judge was given, then `block`
// from the body.
struct JudgedReply {
  std::size_t head_length = 0;  // 0: nothing is sent
  std::span<const uint8_t> block;
};

// Judges one request where its answer is kept: its lines go on the end of `before` and `after`,
// and its reply's head into `head`, which is left alone when nothing is sent. Writing in place
// saves building, appending and freeing a request's own lines and head; at verbose level 0
// nothing is appended, so judging then allocates nothing. The line writers are called only for
// a request that prints a line.
inline JudgedReply judge_block_request(std::span<const uint8_t> datagram,
                                       platform::Ipv4Endpoint sender, const ImageDescriptor& image,
                                       int verbose_level, const TimeStamper& now,
                                       std::string& before,
                                       std::span<uint8_t, kReplyHeadBytes> head, std::string& after,
                                       DownloadWatcher* watcher) {
  const std::optional<BlockRequest> request = decode_block_request(datagram);
  const RequestKind kind = kind_of(request, image);
  if (kind == RequestKind::info) {
    const auto info = encode_info_reply(static_cast<uint32_t>(image.body_size));
    std::copy(info.begin(), info.end(), head.begin());
    return {info.size(), {}};
  }
  const bool reporting = verbose_level >= 1;
  if (kind != RequestKind::block) {
    if (reporting) [[unlikely]] {
      append_rejection_line(kind, datagram, request, sender, before);
    }
    return {};
  }
  const int index = request->block_index;
  const bool prints_lines = index == 0 || index == image.block_count - 1 || verbose_level >= 2;
  if (reporting && prints_lines) [[unlikely]] {
    append_block_lines(index, sender, image, verbose_level, now, before, after);
  }
  // Only a server with a rollout plan watches: without one this is a test of a null pointer.
  if (watcher != nullptr) [[unlikely]] {
    if (index == 0 || index == image.block_count - 1) {
      watcher->block_asked(sender.address, index == 0, index == image.block_count - 1);
    }
  }
  return {kBlockReplyHeadBytes, encode_block_reply_head(image, datagram.subspan<8, 4>(),
                                                        head.first<kBlockReplyHeadBytes>())};
}

void print_lines(MessageSink& out, const std::string& lines) {
  if (!lines.empty()) {
    const Message batch_lines{Route::console, lines};
    out.send(std::span(&batch_lines, 1));
  }
}

}  // namespace

void answer_block_request(std::span<const uint8_t> datagram, platform::Ipv4Endpoint sender,
                          const ImageDescriptor& image, int verbose_level, const TimeStamper& now,
                          StreamAnswer& answer) {
  answer.lines_before_send.clear();
  answer.lines_after_send.clear();
  // The head is written where the reply starts, and the block copied after it.
  const JudgedReply judged = judge_block_request(
      datagram, sender, image, verbose_level, now, answer.lines_before_send,
      std::span(answer.reply).first<kReplyHeadBytes>(), answer.lines_after_send, nullptr);
  std::copy(judged.block.begin(), judged.block.end(), answer.reply.begin() + judged.head_length);
  answer.reply_length = judged.head_length + judged.block.size();
}

std::size_t answer_block_requests(std::span<const platform::ReceivedDatagram> requests,
                                  const ImageDescriptor& image, int verbose_level,
                                  const TimeStamper& now, StreamBatch& batch,
                                  DownloadWatcher* watcher) {
  batch.lines_before_send.clear();
  batch.lines_after_send.clear();
  batch.outgoing_count = 0;
  std::size_t answered = 0;
  while (answered < requests.size() && answered < platform::kMaxBatchDatagrams &&
         batch.lines_after_send.empty()) {
    const platform::ReceivedDatagram& request = requests[answered];
    // The head goes straight into the next free slot, which stays free when nothing is sent.
    auto& head = batch.reply_heads[batch.outgoing_count];
    const JudgedReply judged = judge_block_request(
        request.buffer.first(request.length), request.sender, image, verbose_level, now,
        batch.lines_before_send, head, batch.lines_after_send, watcher);
    if (judged.head_length != 0) {
      batch.outgoing[batch.outgoing_count++] = {std::span(head).first(judged.head_length),
                                                judged.block, request.sender};
    }
    ++answered;
  }
  order_replies_fairly(std::span(batch.outgoing).first(batch.outgoing_count));
  return answered;
}

void order_replies_fairly(std::span<platform::OutgoingDatagram> replies) {
  // The replies of each destination, in order of first arrival, each as a chain of arrivals.
  struct Group {
    platform::Ipv4Endpoint destination;
    uint8_t first;
    uint8_t last;
    uint8_t size;
  };
  std::array<Group, platform::kMaxBatchDatagrams> groups;
  std::array<uint8_t, platform::kMaxBatchDatagrams> next_of_group;
  const std::size_t count = std::min(replies.size(), platform::kMaxBatchDatagrams);
  std::size_t group_count = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto arrival = static_cast<uint8_t>(i);
    // A box's requests often arrive together, so its group is looked for from the newest.
    std::size_t g = group_count;
    while (g > 0 && groups[g - 1].destination != replies[i].destination) --g;
    if (g == 0) {
      groups[group_count++] = {replies[i].destination, arrival, arrival, 1};
    } else {
      Group& group = groups[g - 1];
      next_of_group[group.last] = arrival;
      group.last = arrival;
      ++group.size;
    }
  }
  // Every destination once: the order of arrival is already fair.
  if (group_count == count) return;
  // Smaller groups first; a stable sort keeps groups of one size in order of first arrival.
  for (std::size_t g = 1; g < group_count; ++g) {
    const Group moving = groups[g];
    std::size_t at = g;
    for (; at > 0 && groups[at - 1].size > moving.size; --at) groups[at] = groups[at - 1];
    groups[at] = moving;
  }
  std::array<platform::OutgoingDatagram, platform::kMaxBatchDatagrams> arrived;
  std::copy_n(replies.begin(), count, arrived.begin());
  std::size_t placed = 0;
  for (std::size_t g = 0; g < group_count; ++g) {
    for (uint8_t i = groups[g].first;; i = next_of_group[i]) {
      replies[placed++] = arrived[i];
      if (i == groups[g].last) break;
    }
  }
}

void data_stream_thread(ImageDescriptor& image, int verbose_level, MessageSink& out,
                        const TimeStamper& now, AnswerGate& gate, DownloadWatcher* watcher) {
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
    std::span<const platform::ReceivedDatagram> pending = std::span(buffers->slots).first(received);
    if (pending.empty()) continue;
    if (!gate.enter()) stay_closed();
    while (!pending.empty()) {
      pending = pending.subspan(
          answer_block_requests(pending, image, verbose_level, now, batch, watcher));
      print_lines(out, batch.lines_before_send);
      platform::send_batch(image.data_socket, batch.sends());
      print_lines(out, batch.lines_after_send);
    }
    gate.leave();
  }
}

}  // namespace velmorin
