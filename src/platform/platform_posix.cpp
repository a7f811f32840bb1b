// POSIX implementation of the platform layer: BSD sockets, getaddrinfo, getifaddrs, pthreads,
// signals, localtime_r and isatty, with the batched datagram calls recvmmsg and sendmmsg (Linux,
// the BSDs). Every receive error is turned into "receive again" here.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/platform.h"
#include "platform/tool_platform.h"

namespace velmorin::platform {
namespace {

int fd_of(const UdpSocket& socket) { return static_cast<int>(socket.handle()); }

sockaddr_in to_sockaddr(Ipv4Endpoint endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(endpoint.address);
  address.sin_port = htons(endpoint.port);
  return address;
}

void* run_thread_body(void* argument) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  (*body)();
  return nullptr;
}

}  // namespace

void close_socket_handle(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

bool start_network() { return true; }

UdpSocket open_udp_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return UdpSocket{};
  return UdpSocket{fd};
}

bool bind_wildcard(UdpSocket& socket, uint16_t port) {
  if (!socket.is_open()) return false;
  const sockaddr_in address = to_sockaddr({INADDR_ANY, port});
  return ::bind(fd_of(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool bind_address(UdpSocket& socket, Ipv4Endpoint local) {
  if (!socket.is_open()) return false;
  const sockaddr_in address = to_sockaddr(local);
  return ::bind(fd_of(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::size_t raise_open_file_limit(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) {
    return limit.rlim_cur == RLIM_INFINITY ? wanted : static_cast<std::size_t>(limit.rlim_cur);
  }
  const rlim_t raised =
      limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
  if (raised > limit.rlim_cur) {
    limit.rlim_cur = raised;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

uint16_t local_port(const UdpSocket& socket) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (!socket.is_open() ||
      ::getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

Received receive_from(UdpSocket& socket, std::span<uint8_t> buffer, std::size_t& length,
                      Ipv4Endpoint& sender) {
  sockaddr_in from{};
  iovec part{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  const ssize_t received = ::recvmsg(fd_of(socket), &message, 0);
  if (received < 0) return Received::retry;
  if ((message.msg_flags & MSG_TRUNC) != 0) return Received::too_long;
  if (from.sin_family != AF_INET || from.sin_port == 0) return Received::retry;
  length = static_cast<std::size_t>(received);
  sender = {ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
  return Received::datagram;
}

Received receive_from_within(UdpSocket& socket, std::span<uint8_t> buffer, std::size_t& length,
                             Ipv4Endpoint& sender, int timeout_ms) {
  pollfd waiting{fd_of(socket), POLLIN, 0};
  if (::poll(&waiting, 1, timeout_ms) <= 0) return Received::retry;
  return receive_from(socket, buffer, length, sender);
}

bool set_non_blocking(UdpSocket& socket) {
  if (!socket.is_open()) return false;
  const int flags = ::fcntl(fd_of(socket), F_GETFL);
  return flags >= 0 && ::fcntl(fd_of(socket), F_SETFL, flags | O_NONBLOCK) == 0;
}

std::vector<std::size_t> wait_for_datagrams(std::span<const UdpSocket> sockets, int timeout_ms) {
  std::vector<pollfd> waiting;
  waiting.reserve(sockets.size());
  // poll passes over negative descriptors, which is what a socket that is not open holds.
  for (const UdpSocket& socket : sockets) waiting.push_back({fd_of(socket), POLLIN, 0});
  std::vector<std::size_t> ready;
  if (::poll(waiting.data(), waiting.size(), timeout_ms) <= 0) return ready;
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    if ((waiting[i].revents & (POLLIN | POLLERR)) != 0) ready.push_back(i);
  }
  return ready;
}

bool send_to(UdpSocket& socket, std::span<const uint8_t> datagram, Ipv4Endpoint destination) {
  const sockaddr_in address = to_sockaddr(destination);
  return ::sendto(fd_of(socket), datagram.data(), datagram.size(), 0,
                  reinterpret_cast<const sockaddr*>(&address),
                  sizeof address) == static_cast<ssize_t>(datagram.size());
}

namespace {

// The headers recvmmsg fills, set up once per receiving thread: a call then only points them
// at the slots' buffers and resets the address lengths the system overwrote.
struct ReceiveHeaders {
  std::array<sockaddr_in, kMaxBatchDatagrams> from{};
  std::array<iovec, kMaxBatchDatagrams> parts{};
  std::array<mmsghdr, kMaxBatchDatagrams> messages{};

  ReceiveHeaders() {
    for (std::size_t i = 0; i < kMaxBatchDatagrams; ++i) {
      messages[i].msg_hdr.msg_name = &from[i];
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
  }
};

}  // namespace

std::size_t receive_batch(UdpSocket& socket, std::span<ReceivedDatagram> slots) {
  const std::size_t count = std::min(slots.size(), kMaxBatchDatagrams);
  thread_local ReceiveHeaders headers;
  auto& [from, parts, messages] = headers;
  for (std::size_t i = 0; i < count; ++i) {
    parts[i] = {slots[i].buffer.data(), slots[i].buffer.size()};
    messages[i].msg_hdr.msg_namelen = sizeof from[i];
  }
  // MSG_WAITFORONE: block for the first datagram only, then take what is already queued.
  const int received = ::recvmmsg(fd_of(socket), messages.data(), static_cast<unsigned>(count),
                                  MSG_WAITFORONE, nullptr);
  std::size_t kept = 0;
  for (int i = 0; i < received; ++i) {
    const msghdr& header = messages[static_cast<std::size_t>(i)].msg_hdr;
    const sockaddr_in& sender = from[static_cast<std::size_t>(i)];
    if ((header.msg_flags & MSG_TRUNC) != 0 || sender.sin_family != AF_INET ||
        sender.sin_port == 0) {
      continue;
    }
    std::swap(slots[kept].buffer, slots[static_cast<std::size_t>(i)].buffer);
    slots[kept].length = messages[static_cast<std::size_t>(i)].msg_len;
    slots[kept].sender = {ntohl(sender.sin_addr.s_addr), ntohs(sender.sin_port)};
    ++kept;
  }
  return kept;
}

namespace {

// Linux divides one message into datagrams of the size given with UDP_SEGMENT, all of it
// passing the network stack once: a run of replies to one destination costs little more than
// one reply. At most 63 datagrams of 1032 bytes fit within the 64 KiB one message may hold.
constexpr std::size_t kMaxSegments = 63;
constexpr std::size_t kMaxSegmentedBytes = 65507;
// Cleared for good when the system says it cannot segment (an old kernel, a route without
// checksum offload); runs are then sent one datagram at a time.
std::atomic<bool> segmentation_works{true};
std::atomic<std::size_t> segmented_sends_made{0};

// The errors by which the system says it cannot segment at all, as opposed to refusing one
// message (EINVAL for a destination port 0, EACCES for a broadcast address): only these turn
// segmenting off.
bool cannot_segment(int error) {
  return error == ENOPROTOOPT || error == EOPNOTSUPP || error == EIO;
}

// How many datagrams from the front of `datagrams` one message can carry: one, or a run to the
// first one's destination all of the first one's size but the last, which may be shorter.
std::size_t segment_run(std::span<const OutgoingDatagram> datagrams, bool segmenting) {
#ifdef UDP_SEGMENT
  const OutgoingDatagram& first = datagrams.front();
  const std::size_t size = first.size();
  if (!segmenting || size == 0) return 1;
  std::size_t count = 1;
  std::size_t total = size;
  while (count < datagrams.size() && count < kMaxSegments) {
    const OutgoingDatagram& next = datagrams[count];
    if (next.destination != first.destination || next.size() == 0 || next.size() > size ||
        total + next.size() > kMaxSegmentedBytes) {
      break;
    }
    total += next.size();
    ++count;
    if (next.size() < size) break;
  }
  return count;
#else
  (void)datagrams;
  (void)segmenting;
  return 1;
#endif
}

// Lays `datagrams` out as the pieces of one message; returns how many pieces were used.
std::size_t lay_out(std::span<const OutgoingDatagram> datagrams, iovec* pieces) {
  std::size_t used = 0;
  for (const OutgoingDatagram& datagram : datagrams) {
    // sendmsg does not write through msg_iov; the casts only satisfy its C declaration.
    pieces[used++] = {const_cast<uint8_t*>(datagram.head.data()), datagram.head.size()};
    if (!datagram.tail.empty()) {
      pieces[used++] = {const_cast<uint8_t*>(datagram.tail.data()), datagram.tail.size()};
    }
  }
  return used;
}

// Room for the one control message that gives the segment size.
union SegmentControl {
  char bytes[CMSG_SPACE(sizeof(uint16_t))];
  cmsghdr align;
};

void describe_message(msghdr& header, sockaddr_in& to, iovec* pieces, std::size_t piece_count,
                      std::span<const OutgoingDatagram> run, SegmentControl& control) {
  to = to_sockaddr(run.front().destination);
  header = {};
  header.msg_name = &to;
  header.msg_namelen = sizeof to;
  header.msg_iov = pieces;
  header.msg_iovlen = piece_count;
#ifdef UDP_SEGMENT
  if (run.size() > 1) {
    header.msg_control = control.bytes;
    header.msg_controllen = sizeof control.bytes;
    cmsghdr* segment = CMSG_FIRSTHDR(&header);
    segment->cmsg_level = SOL_UDP;
    segment->cmsg_type = UDP_SEGMENT;
    segment->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const auto size = static_cast<uint16_t>(run.front().size());
    std::memcpy(CMSG_DATA(segment), &size, sizeof size);
  }
#else
  (void)control;
#endif
}

// Sends one run again, as one message or one datagram at a time. Returns how many were sent.
std::size_t send_run_alone(int fd, std::span<const OutgoingDatagram> run, msghdr& header) {
  if (::sendmsg(fd, &header, 0) >= 0) {
    segmented_sends_made.fetch_add(1, std::memory_order_relaxed);
    return run.size();
  }
  if (cannot_segment(errno)) segmentation_works.store(false, std::memory_order_relaxed);
  std::size_t sent = 0;
  for (std::size_t i = 0; i < run.size(); ++i) {
    std::array<iovec, 2> pieces;
    sockaddr_in to;
    msghdr single;
    SegmentControl unused;
    describe_message(single, to, pieces.data(), lay_out(run.subspan(i, 1), pieces.data()),
                     run.subspan(i, 1), unused);
    if (::sendmsg(fd, &single, 0) >= 0) ++sent;
  }
  return sent;
}

}  // namespace

std::size_t send_batch(UdpSocket& socket, std::span<const OutgoingDatagram> datagrams) {
  // Only the entries handed to the system are filled in, each whole: a batch is often short.
  std::array<sockaddr_in, kMaxBatchDatagrams> to;
  std::array<iovec, 2 * kMaxBatchDatagrams> pieces;
  std::array<mmsghdr, kMaxBatchDatagrams> messages;
  std::array<SegmentControl, kMaxBatchDatagrams> controls;
  std::array<std::span<const OutgoingDatagram>, kMaxBatchDatagrams> runs;
  const bool segmenting = segmentation_works.load(std::memory_order_relaxed);
  std::size_t sent = 0;
  while (!datagrams.empty()) {
    std::size_t count = 0;
    std::size_t pieces_used = 0;
    std::size_t laid_out = 0;
    while (laid_out < datagrams.size() && count < kMaxBatchDatagrams &&
           pieces_used + 2 <= pieces.size()) {
      const std::span<const OutgoingDatagram> rest = datagrams.subspan(laid_out);
      const std::size_t room = (pieces.size() - pieces_used) / 2;
      runs[count] = rest.first(std::min(segment_run(rest, segmenting), room));
      iovec* first_piece = pieces.data() + pieces_used;
      const std::size_t used = lay_out(runs[count], first_piece);
      messages[count] = {};
      describe_message(messages[count].msg_hdr, to[count], first_piece, used, runs[count],
                       controls[count]);
      pieces_used += used;
      laid_out += runs[count].size();
      ++count;
    }
    const int result = ::sendmmsg(fd_of(socket), messages.data(), static_cast<unsigned>(count), 0);
    const std::size_t done = result > 0 ? static_cast<std::size_t>(result) : 0;
    std::size_t consumed = 0;
    for (std::size_t i = 0; i < done; ++i) {
      sent += runs[i].size();
      consumed += runs[i].size();
      if (runs[i].size() > 1) segmented_sends_made.fetch_add(1, std::memory_order_relaxed);
    }
    // sendmmsg stops at the first message refused. A single datagram is passed over; a
    // segmented run is tried once more, then one datagram at a time.
    if (done < count) {
      if (runs[done].size() > 1) {
        sent += send_run_alone(fd_of(socket), runs[done], messages[done].msg_hdr);
      }
      consumed += runs[done].size();
    }
    datagrams = datagrams.subspan(consumed);
  }
  return sent;
}

#ifdef __linux__

bool can_send_from_chosen_address() { return true; }

bool report_local_addresses(UdpSocket& socket) {
  const int on = 1;
  return ::setsockopt(fd_of(socket), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
}

bool set_dont_fragment(UdpSocket& socket) {
  const int always = IP_PMTUDISC_DO;
  return ::setsockopt(fd_of(socket), IPPROTO_IP, IP_MTU_DISCOVER, &always, sizeof always) == 0;
}

namespace {

// Room for the one control message that names a datagram's local address.
union AddressControl {
  char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
  cmsghdr align;
};

// A message of one piece, with its peer's address and room for its local address.
void describe_addressed(msghdr& header, sockaddr_in& peer, iovec& piece,
                        AddressControl& control) {
  control = {};
  header = {};
  header.msg_name = &peer;
  header.msg_namelen = sizeof peer;
  header.msg_iov = &piece;
  header.msg_iovlen = 1;
  header.msg_control = control.bytes;
  header.msg_controllen = sizeof control.bytes;
}

}  // namespace

std::size_t send_batch_from(UdpSocket& socket, std::span<const SourcedDatagram> datagrams) {
  std::array<sockaddr_in, kMaxBatchDatagrams> to;
  std::array<iovec, kMaxBatchDatagrams> pieces;
  std::array<mmsghdr, kMaxBatchDatagrams> messages;
  std::array<AddressControl, kMaxBatchDatagrams> controls;
  std::size_t sent = 0;
  while (!datagrams.empty()) {
    const std::size_t count = std::min(datagrams.size(), kMaxBatchDatagrams);
    for (std::size_t i = 0; i < count; ++i) {
      const SourcedDatagram& datagram = datagrams[i];
      to[i] = to_sockaddr(datagram.to);
      // sendmsg does not write through msg_iov; the cast only satisfies its C declaration.
      pieces[i] = {const_cast<uint8_t*>(datagram.bytes.data()), datagram.bytes.size()};
      msghdr& header = messages[i].msg_hdr;
      describe_addressed(header, to[i], pieces[i], controls[i]);
      cmsghdr* source = CMSG_FIRSTHDR(&header);
      source->cmsg_level = IPPROTO_IP;
      source->cmsg_type = IP_PKTINFO;
      source->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_spec_dst.s_addr = htonl(datagram.from);
      std::memcpy(CMSG_DATA(source), &info, sizeof info);
    }
    const int result = ::sendmmsg(fd_of(socket), messages.data(), static_cast<unsigned>(count),
                                  MSG_DONTWAIT);
    const std::size_t done = result > 0 ? static_cast<std::size_t>(result) : 0;
    sent += done;
    // sendmmsg stops at the first datagram refused: it is passed over, the rest go on.
    datagrams = datagrams.subspan(std::min(count, done + 1));
  }
  return sent;
}

std::size_t receive_batch_addressed(UdpSocket& socket, std::span<AddressedDatagram> slots) {
  const std::size_t count = std::min(slots.size(), kMaxBatchDatagrams);
  std::array<sockaddr_in, kMaxBatchDatagrams> from;
  std::array<iovec, kMaxBatchDatagrams> parts;
  std::array<mmsghdr, kMaxBatchDatagrams> messages;
  std::array<AddressControl, kMaxBatchDatagrams> controls;
  for (std::size_t i = 0; i < count; ++i) {
    parts[i] = {slots[i].buffer.data(), slots[i].buffer.size()};
    describe_addressed(messages[i].msg_hdr, from[i], parts[i], controls[i]);
  }
  const int received = ::recvmmsg(fd_of(socket), messages.data(), static_cast<unsigned>(count),
                                  MSG_DONTWAIT, nullptr);
  std::size_t kept = 0;
  for (int n = 0; n < received; ++n) {
    const auto i = static_cast<std::size_t>(n);
    msghdr& header = messages[i].msg_hdr;
    if ((header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || from[i].sin_family != AF_INET) {
      continue;
    }
    std::optional<uint32_t> local;
    for (cmsghdr* part = CMSG_FIRSTHDR(&header); part != nullptr;
         part = CMSG_NXTHDR(&header, part)) {
      if (part->cmsg_level == IPPROTO_IP && part->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(part), sizeof info);
        local = ntohl(info.ipi_addr.s_addr);
      }
    }
    if (!local) continue;
    std::swap(slots[kept].buffer, slots[i].buffer);
    slots[kept].length = messages[i].msg_len;
    slots[kept].sender = {ntohl(from[i].sin_addr.s_addr), ntohs(from[i].sin_port)};
    slots[kept].local_address = *local;
    ++kept;
  }
  return kept;
}

#else

bool can_send_from_chosen_address() { return false; }
bool report_local_addresses(UdpSocket&) { return false; }
bool set_dont_fragment(UdpSocket&) { return false; }
std::size_t send_batch_from(UdpSocket&, std::span<const SourcedDatagram>) { return 0; }
std::size_t receive_batch_addressed(UdpSocket&, std::span<AddressedDatagram>) { return 0; }

#endif

namespace {

// Linux's transparent huge pages: a 2 MiB page costs one fault where 4 KiB pages cost 512.
constexpr std::size_t kLargePage = std::size_t{2} << 20;

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// The mapping that holds `bytes`, whole pages of it; large ones start on a large page.
std::size_t mapped_length(std::size_t bytes) {
  const std::size_t page = page_size();
  return (bytes + page - 1) / page * page;
}

}  // namespace

uint8_t* allocate_bulk(std::size_t bytes) {
  const std::size_t length = mapped_length(std::max<std::size_t>(bytes, 1));
  const bool large = length >= kLargePage;
  // A large buffer is mapped with a large page to spare, and the unaligned ends given back.
  const std::size_t mapped = large ? length + kLargePage : length;
  void* const address =
      ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) return nullptr;
  auto* start = static_cast<uint8_t*>(address);
  if (large) {
    const auto at = reinterpret_cast<std::uintptr_t>(start);
    auto* aligned = reinterpret_cast<uint8_t*>((at + kLargePage - 1) & ~(kLargePage - 1));
    if (aligned > start) ::munmap(start, static_cast<std::size_t>(aligned - start));
    const std::size_t after = mapped - static_cast<std::size_t>(aligned - start) - length;
    if (after > 0) ::munmap(aligned + length, after);
    start = aligned;
#ifdef MADV_HUGEPAGE
    ::madvise(start, length, MADV_HUGEPAGE);
#endif
  }
#ifdef MADV_POPULATE_WRITE
  // Fault every page in now, in one call; older kernels refuse, and the pages then come one
  // fault at a time as the buffer fills.
  ::madvise(start, length, MADV_POPULATE_WRITE);
#endif
  return start;
}

void release_bulk(uint8_t* memory, std::size_t bytes) {
  if (memory != nullptr) ::munmap(memory, mapped_length(std::max<std::size_t>(bytes, 1)));
}

std::size_t segmented_sends() { return segmented_sends_made.load(std::memory_order_relaxed); }

bool set_receive_buffer(UdpSocket& socket, int bytes) {
  return socket.is_open() &&
         ::setsockopt(fd_of(socket), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

std::optional<std::string> host_name() {
  char name[128] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}

std::vector<uint32_t> resolve_ipv4(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* results = nullptr;
  std::vector<uint32_t> addresses;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &results) != 0) return addresses;
  for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
    sockaddr_in address{};
    std::memcpy(&address, entry->ai_addr, sizeof address);
    addresses.push_back(ntohl(address.sin_addr.s_addr));
  }
  ::freeaddrinfo(results);
  return addresses;
}

std::vector<uint32_t> interface_ipv4_addresses() {
  std::vector<uint32_t> addresses;
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return addresses;
  for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0) continue;
    sockaddr_in address{};
    std::memcpy(&address, entry->ifa_addr, sizeof address);
    addresses.push_back(ntohl(address.sin_addr.s_addr));
  }
  ::freeifaddrs(interfaces);
  return addresses;
}

bool start_detached_thread(std::function<void()> body) {
  auto* owned = new std::function<void()>(std::move(body));
  pthread_t thread;
  if (::pthread_create(&thread, nullptr, run_thread_body, owned) != 0) {
    delete owned;
    return false;
  }
  ::pthread_detach(thread);
  return true;
}

void protect_standard_streams() {
  ::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is `fd` itself, as those below it are open by now.
    const int null_device = ::open("/dev/null", O_RDWR);
    if (null_device >= 0 && null_device != fd) {
      ::dup2(null_device, fd);
      ::close(null_device);
    }
  }
}

namespace {

// Ends the process by `request` itself, so that its status is the one the default action gives.
void end_as_default(int request) {
  ::signal(request, SIG_DFL);
  sigset_t this_request;
  sigemptyset(&this_request);
  sigaddset(&this_request, request);
  ::pthread_sigmask(SIG_UNBLOCK, &this_request, nullptr);
  ::raise(request);
}

}  // namespace

bool on_termination_request(std::function<void()> before_exit, std::function<void()> reload) {
  sigset_t requests;
  sigemptyset(&requests);
  sigaddset(&requests, SIGINT);
  sigaddset(&requests, SIGTERM);
  if (reload) sigaddset(&requests, SIGHUP);
  // Threads started later inherit the mask, so only the waiting thread ever takes a request.
  sigset_t previous;
  if (::pthread_sigmask(SIG_BLOCK, &requests, &previous) != 0) return false;
  const bool started = start_detached_thread(
      [requests, before_exit = std::move(before_exit), reload = std::move(reload)] {
        int request = 0;
        for (;;) {
          if (::sigwait(&requests, &request) != 0) return;
          if (request != SIGHUP) break;
          reload();
        }
        before_exit();
        end_as_default(request);
      });
  if (!started) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

bool on_stop_request(std::function<void()> stop) {
  sigset_t requests;
  sigemptyset(&requests);
  sigaddset(&requests, SIGINT);
  sigaddset(&requests, SIGTERM);
  // Threads started later inherit the mask, so only the waiting thread ever takes a request.
  sigset_t previous;
  if (::pthread_sigmask(SIG_BLOCK, &requests, &previous) != 0) return false;
  const bool started = start_detached_thread([requests, stop = std::move(stop)] {
    int request = 0;
    if (::sigwait(&requests, &request) != 0) return;
    stop();
    if (::sigwait(&requests, &request) != 0) return;
    end_as_default(request);
  });
  if (!started) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

std::size_t write_unbuffered(std::FILE* file, std::string_view text) {
  const int fd = ::fileno(file);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    written += static_cast<std::size_t>(count);
  }
  return written;
}

bool local_time(std::tm& now) {
  const std::time_t seconds = std::time(nullptr);
  return seconds != static_cast<std::time_t>(-1) && ::localtime_r(&seconds, &now) != nullptr;
}

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

int terminal_columns(std::FILE* stream) {
  winsize size{};
  if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

// A POSIX terminal acts on escape sequences as it is.
bool enable_terminal_escapes(std::FILE*) { return true; }

std::FILE* create_new_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) ::close(fd);
  return file;
}

// Nothing on a POSIX system hinders renaming or deleting a file that is open. O_NONBLOCK keeps
// the open of a FIFO from waiting for a writer; reads of a regular file ignore it.
std::FILE* open_regular_for_reading(const std::string& path, bool& not_regular) {
  not_regular = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    not_regular = true;
    ::close(fd);
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    const int reason = errno;
    ::close(fd);
    errno = reason;
  }
  return file;
}

bool seek_file(std::FILE* file, int64_t offset) {
  const auto position = static_cast<off_t>(offset);
  return position == offset && ::fseeko(file, position, SEEK_SET) == 0;
}

std::optional<int64_t> open_file_size(std::FILE* file) {
  struct stat status {};
  if (::fstat(::fileno(file), &status) != 0) return std::nullopt;
  return static_cast<int64_t>(status.st_size);
}

namespace {
FileIdentity identity_of(const struct stat& status) {
  return FileIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}
}  // namespace

std::optional<FileIdentity> file_identity(std::FILE* file) {
  struct stat status {};
  if (::fstat(::fileno(file), &status) != 0) return std::nullopt;
  return identity_of(status);
}

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return identity_of(status);
}

}  // namespace velmorin::platform
