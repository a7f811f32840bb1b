// The floor the benchmark compares the server with: a data port that does no work at all. It
// answers every datagram of at most 12 bytes with the same 1032-byte block reply, either one
// datagram per system call (recvfrom/sendto) or in batches (recvmmsg/sendmmsg). Linux only.
// The reply echoes the request's index and size bytes, so a box in lock-step accepts it.
//
//   velmorin-bare-loop plain|batched BODY_BYTES
// Binds a free port on the wildcard address, prints "port N" and serves until killed. An info
// request (block size 0) is answered with BODY_BYTES so the load generator can count blocks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/bytes.h"
#include "protocol/protocol.h"
#include "server/network.h"

namespace velmorin {
namespace {

constexpr std::size_t kBatch = platform::kMaxBatchDatagrams;

// The reply to a datagram: the info reply for block size 0, otherwise `block` (zero data)
// carrying the request's index and size bytes and their sum.
std::span<const uint8_t> reply_to(std::span<const uint8_t> request,
                                  std::span<const uint8_t> info, std::span<uint8_t> block) {
  if (request.size() != kBlockRequestBytes) return block;
  if (request[10] == 0 && request[11] == 0) return info;
  std::copy(request.begin() + 8, request.end(), block.begin() + 4);
  write_be32(block.first<4>(), byte_sum(block.subspan(4, 4)));
  return block;
}

[[noreturn]] void serve_plain(int fd, std::span<const uint8_t> info) {
  std::array<uint8_t, kBlockReplyBytes> block{};
  std::array<uint8_t, kBlockRequestBytes> request{};
  for (;;) {
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const ssize_t length = ::recvfrom(fd, request.data(), request.size(), MSG_TRUNC,
                                      reinterpret_cast<sockaddr*>(&from), &from_size);
    if (length < 0 || length > static_cast<ssize_t>(request.size())) continue;
    const auto reply = reply_to(std::span(request).first(static_cast<std::size_t>(length)), info,
                                block);
    ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from),
             from_size);
  }
}

[[noreturn]] void serve_batched(int fd, std::span<const uint8_t> info) {
  std::array<std::array<uint8_t, kBlockReplyBytes>, kBatch> blocks{};
  std::array<std::array<uint8_t, kBlockRequestBytes>, kBatch> requests{};
  std::array<sockaddr_in, kBatch> peers{};
  std::array<iovec, kBatch> in_parts{};
  std::array<iovec, kBatch> out_parts{};
  std::array<mmsghdr, kBatch> in{};
  std::array<mmsghdr, kBatch> out{};
  for (;;) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      in_parts[i] = {requests[i].data(), requests[i].size()};
      in[i].msg_hdr = {};
      in[i].msg_hdr.msg_name = &peers[i];
      in[i].msg_hdr.msg_namelen = sizeof peers[i];
      in[i].msg_hdr.msg_iov = &in_parts[i];
      in[i].msg_hdr.msg_iovlen = 1;
    }
    const int received = ::recvmmsg(fd, in.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (received <= 0) continue;
    unsigned count = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(received); ++i) {
      if ((in[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;
      const auto reply =
          reply_to(std::span(requests[i]).first(in[i].msg_len), info, blocks[count]);
      out_parts[count] = {const_cast<uint8_t*>(reply.data()), reply.size()};
      out[count].msg_hdr = {};
      out[count].msg_hdr.msg_name = &peers[i];
      out[count].msg_hdr.msg_namelen = sizeof peers[i];
      out[count].msg_hdr.msg_iov = &out_parts[count];
      out[count].msg_hdr.msg_iovlen = 1;
      ++count;
    }
    ::sendmmsg(fd, out.data(), count, 0);
  }
}

}  // namespace
}  // namespace velmorin

int main(int argc, char** argv) {
  using namespace velmorin;
  const std::string mode = argc == 3 ? argv[1] : "";
  if (mode != "plain" && mode != "batched") {
    std::fprintf(stderr, "usage: velmorin-bare-loop plain|batched BODY_BYTES\n");
    return 2;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int bytes = kReceiveBufferBytes;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("bind");
    return 1;
  }
  std::printf("port %d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  const auto info = encode_info_reply(static_cast<uint32_t>(std::stoul(argv[2])));
  if (mode == "plain") serve_plain(fd, info);
  serve_batched(fd, info);
}
