// Load generator for the benchmark: emulated boxes asking a data port for 1024-byte blocks over
// 127.0.0.1. Linux only; it is a measuring tool, not part of the server.
//
//   velmorin-load load PORT BOXES SOCKETS SECONDS [REQUESTS]
//       BOXES boxes in lock-step (each asks for its next block as soon as its last one arrives),
//       spread over SOCKETS sockets (boxes share a socket when BOXES > SOCKETS), for SECONDS or
//       until REQUESTS replies came. A socket silent for 100 ms asks again for its boxes.
//       Prints "blocks=N seconds=S blocks_per_second=R".
//   velmorin-load download PORT
//       One box fetches the whole body in lock-step, resending after one second as a box does.
//       Prints "blocks=N seconds=S".
//   velmorin-load flood PORT RATE SECONDS
//       Sends RATE block requests a second and never reads a reply, for SECONDS or until
//       SIGTERM. Prints "sent=N seconds=S".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "protocol/protocol.h"

namespace velmorin {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBurst = 64;

int open_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    std::perror("socket");
    std::exit(2);
  }
  const int bytes = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  return fd;
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Receives up to kBurst datagrams without waiting; returns how many were block replies.
int receive_replies(int fd, std::array<std::array<uint8_t, 2048>, kBurst>& buffers) {
  std::array<iovec, kBurst> parts{};
  std::array<mmsghdr, kBurst> messages{};
  for (std::size_t i = 0; i < kBurst; ++i) {
    parts[i] = {buffers[i].data(), buffers[i].size()};
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  const int received = ::recvmmsg(fd, messages.data(), kBurst, MSG_DONTWAIT, nullptr);
  int replies = 0;
  for (int i = 0; i < received; ++i) {
    if (messages[static_cast<std::size_t>(i)].msg_len == kBlockReplyBytes) ++replies;
  }
  return replies;
}

// Sends `count` block requests for consecutive indexes from `next_index`, wrapping at `blocks`.
void send_requests(int fd, const sockaddr_in& to, int count, int& next_index, int blocks) {
  std::array<std::array<uint8_t, kBlockRequestBytes>, kBurst> requests{};
  std::array<iovec, kBurst> parts{};
  std::array<mmsghdr, kBurst> messages{};
  while (count > 0) {
    const int now = std::min<int>(count, kBurst);
    for (int i = 0; i < now; ++i) {
      const auto n = static_cast<std::size_t>(i);
      requests[n] = encode_block_request(static_cast<uint16_t>(next_index), kBlockBytes);
      next_index = (next_index + 1) % blocks;
      parts[n] = {requests[n].data(), requests[n].size()};
      messages[n] = {};
      messages[n].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
      messages[n].msg_hdr.msg_namelen = sizeof to;
      messages[n].msg_hdr.msg_iov = &parts[n];
      messages[n].msg_hdr.msg_iovlen = 1;
    }
    ::sendmmsg(fd, messages.data(), static_cast<unsigned>(now), 0);
    count -= now;
  }
}

// The number of blocks of the image on `port`, asked with an info request.
int ask_block_count(int fd, const sockaddr_in& to) {
  const auto request = encode_block_request(0, 0);
  for (int attempt = 0; attempt < 20; ++attempt) {
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 500) <= 0) continue;
    std::array<uint8_t, 2048> reply{};
    const ssize_t length = ::recv(fd, reply.data(), reply.size(), 0);
    const auto info = decode_info_reply(std::span(reply).first(static_cast<std::size_t>(
        std::max<ssize_t>(length, 0))));
    if (info) return static_cast<int>((info->body_size + kBlockBytes - 1) / kBlockBytes);
  }
  std::fprintf(stderr, "no info reply from port %d\n", ntohs(to.sin_port));
  std::exit(2);
}

int run_load(int port, int boxes, int socket_count, double seconds, long long limit) {
  const sockaddr_in to = loopback(port);
  std::vector<int> fds;
  for (int i = 0; i < socket_count; ++i) fds.push_back(open_socket());
  const int blocks = ask_block_count(fds[0], to);
  std::vector<pollfd> waiting;
  std::vector<int> next_index(fds.size());
  std::vector<Clock::time_point> last_reply(fds.size(), Clock::now());
  std::vector<int> window(fds.size());
  for (std::size_t i = 0; i < fds.size(); ++i) {
    window[i] = boxes / socket_count + (static_cast<int>(i) < boxes % socket_count ? 1 : 0);
    next_index[i] = static_cast<int>(i * 37) % blocks;
    waiting.push_back({fds[i], POLLIN, 0});
  }
  auto buffers = std::make_unique<std::array<std::array<uint8_t, 2048>, kBurst>>();
  const Clock::time_point start = Clock::now();
  for (std::size_t i = 0; i < fds.size(); ++i) {
    send_requests(fds[i], to, window[i], next_index[i], blocks);
  }
  long long replies = 0;
  while (seconds_since(start) < seconds && (limit == 0 || replies < limit)) {
    if (::poll(waiting.data(), waiting.size(), 20) < 0) break;
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if ((waiting[i].revents & POLLIN) != 0) {
        const int got = receive_replies(fds[i], *buffers);
        if (got > 0) {
          replies += got;
          last_reply[i] = now;
          send_requests(fds[i], to, got, next_index[i], blocks);
        }
      } else if (now - last_reply[i] > std::chrono::milliseconds(100)) {
        // Lost requests or replies: ask again for every box of this socket.
        last_reply[i] = now;
        send_requests(fds[i], to, window[i], next_index[i], blocks);
      }
    }
  }
  const double elapsed = seconds_since(start);
  std::printf("blocks=%lld seconds=%.3f blocks_per_second=%.0f\n", replies, elapsed,
              static_cast<double>(replies) / elapsed);
  for (int fd : fds) ::close(fd);
  return 0;
}

int run_download(int port) {
  const sockaddr_in to = loopback(port);
  const int fd = open_socket();
  const Clock::time_point start = Clock::now();
  const int blocks = ask_block_count(fd, to);
  std::array<uint8_t, 2048> reply{};
  for (int index = 0; index < blocks;) {
    const auto request = encode_block_request(static_cast<uint16_t>(index), kBlockBytes);
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
    const Clock::time_point sent = Clock::now();
    while (Clock::now() - sent < std::chrono::seconds(1)) {
      pollfd waiting{fd, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const ssize_t length = ::recv(fd, reply.data(), reply.size(), 0);
      if (length <= 0) continue;
      const BlockReplyCheck check = decode_block_reply(
          std::span(reply).first(static_cast<std::size_t>(length)), static_cast<uint16_t>(index));
      if (check.verdict == BlockReplyVerdict::valid) {
        ++index;
        break;
      }
    }
  }
  std::printf("blocks=%d seconds=%.4f\n", blocks, seconds_since(start));
  ::close(fd);
  return 0;
}

volatile std::sig_atomic_t flood_stopped = 0;

int run_flood(int port, double rate, double seconds) {
  const sockaddr_in to = loopback(port);
  const int fd = open_socket();
  const int blocks = ask_block_count(fd, to);
  // Ended early by SIGTERM, it still reports what it sent.
  std::signal(SIGTERM, [](int) { flood_stopped = 1; });
  int next_index = 0;
  const Clock::time_point start = Clock::now();
  long long sent = 0;
  while (flood_stopped == 0 && seconds_since(start) < seconds) {
    const auto due = static_cast<long long>(seconds_since(start) * rate);
    if (sent < due) {
      const int now = static_cast<int>(std::min<long long>(due - sent, kBurst));
      send_requests(fd, to, now, next_index, blocks);
      sent += now;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  std::printf("sent=%lld seconds=%.3f\n", sent, seconds_since(start));
  ::close(fd);
  return 0;
}

}  // namespace
}  // namespace velmorin

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 5 && args[0] == "load") {
    return velmorin::run_load(std::stoi(args[1]), std::stoi(args[2]), std::stoi(args[3]),
                              std::stod(args[4]), args.size() > 5 ? std::stoll(args[5]) : 0);
  }
  if (args.size() == 2 && args[0] == "download") return velmorin::run_download(std::stoi(args[1]));
  if (args.size() == 4 && args[0] == "flood") {
    return velmorin::run_flood(std::stoi(args[1]), std::stod(args[2]), std::stod(args[3]));
  }
  std::fprintf(stderr,
               "usage: velmorin-load load PORT BOXES SOCKETS SECONDS [REQUESTS]\n"
               "       velmorin-load download PORT\n"
               "       velmorin-load flood PORT RATE SECONDS\n");
  return 2;
}
