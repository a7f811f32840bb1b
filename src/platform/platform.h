// The only header that names sockets, threads, host lookup and the local clock: the calls the
// server makes (the operator tools and the tests add theirs in platform/tool_platform.h). One
// implementation file per operating system sits behind both; the rest of the program sees only
// these types. A socket is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmorin::platform {

// address: first octet in the high byte; port: host order.
struct Ipv4Endpoint {
  uint32_t address = 0;
  uint16_t port = 0;

  bool operator==(const Ipv4Endpoint&) const = default;
};

// datagram: `length` bytes are in the buffer. too_long: the datagram did not fit the buffer and
// was discarded. retry: nothing usable arrived (an error, a signal, a time-out, or a datagram
// from port 0, which no reply can reach); receive again.
enum class Received { datagram, too_long, retry };

// Closes a socket handle; the one step of a socket's life that differs between systems.
void close_socket_handle(std::intptr_t handle);

// An IPv4 UDP socket. Closed when destroyed; the server keeps its sockets for its whole life.
class UdpSocket {
 public:
  UdpSocket() = default;
  explicit UdpSocket(std::intptr_t handle) : handle_(handle) {}
  UdpSocket(UdpSocket&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoHandle; }
  UdpSocket& operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
      if (is_open()) close_socket_handle(handle_);
      handle_ = other.handle_;
      other.handle_ = kNoHandle;
    }
    return *this;
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket() {
    if (is_open()) close_socket_handle(handle_);
  }

  bool is_open() const { return handle_ != kNoHandle; }
  std::intptr_t handle() const { return handle_; }

 private:
  static constexpr std::intptr_t kNoHandle = -1;
  std::intptr_t handle_ = kNoHandle;
};

// Starts the socket library. Always succeeds where nothing needs starting.
bool start_network();

// A new, unbound socket; !is_open() when none could be created.
UdpSocket open_udp_socket();

// Binds to the wildcard address and `port` (0: any free port). False when the port is taken or
// the socket is not open.
bool bind_wildcard(UdpSocket& socket, uint16_t port);

// Waits for one datagram. A datagram longer than `buffer` is reported as too_long, so callers
// pass a buffer one byte larger than the largest datagram they accept only when they want to
// see it; the server passes exactly its largest accepted size.
Received receive_from(UdpSocket& socket, std::span<uint8_t> buffer, std::size_t& length,
                      Ipv4Endpoint& sender);

// Sends one datagram. False when the operating system refused it.
bool send_to(UdpSocket& socket, std::span<const uint8_t> datagram, Ipv4Endpoint destination);

// The most datagrams one batch call handles; larger spans are used in part.
inline constexpr std::size_t kMaxBatchDatagrams = 64;

// One datagram of a received batch: `buffer` is the room it is received into.
struct ReceivedDatagram {
  std::span<uint8_t> buffer;
  std::size_t length = 0;
  Ipv4Endpoint sender;
};

// Waits for a datagram, then takes every datagram already waiting as well, up to
// slots.size(), without waiting again. Datagrams longer than their slot's buffer and failed
// receives are dropped. Returns how many slots, from the first, hold a datagram, in arrival
// order (their buffers may have changed places); 0 means receive again. Datagrams from port 0
// are dropped too: no reply can reach them. Where the system has no batched receive, one
// datagram is taken per call.
std::size_t receive_batch(UdpSocket& socket, std::span<ReceivedDatagram> slots);

// A datagram made of two pieces sent as one, `head` then `tail` (often empty), so that a
// block reply's header and its block go out straight from where each lies.
struct OutgoingDatagram {
  std::span<const uint8_t> head;
  std::span<const uint8_t> tail;
  Ipv4Endpoint destination;

  std::size_t size() const { return head.size() + tail.size(); }
};

// Sends the datagrams in order, in as few system calls as the system allows; one the system
// refuses is passed over. Where the system can, a run of datagrams of one size to one
// destination is handed over as one piece of work and divided by the system (Linux's UDP
// segmentation); the datagrams on the wire are the same. A run the system refuses for its
// destination is sent one datagram at a time; segmenting stops for the whole process only when
// the system says it cannot segment at all. Returns how many were sent.
std::size_t send_batch(UdpSocket& socket, std::span<const OutgoingDatagram> datagrams);

// Asks for a receive queue of `bytes`, so that a burst waits rather than being dropped. The
// system may grant less. False when it refused outright.
bool set_receive_buffer(UdpSocket& socket, int bytes);

// This machine's host name, or nothing when it cannot be had.
std::optional<std::string> host_name();

// The IPv4 addresses `name` resolves to, in resolver order; empty when it does not resolve.
std::vector<uint32_t> resolve_ipv4(const std::string& name);

// The IPv4 addresses of this machine's network interfaces that are up, in system order.
std::vector<uint32_t> interface_ipv4_addresses();

// Memory for a large buffer that is filled once and kept, such as an image body: zeroed, and
// already in place (in large pages where the system offers them), so that filling it costs
// few page faults. Nothing when the system has no memory to give.
uint8_t* allocate_bulk(std::size_t bytes);
void release_bulk(uint8_t* memory, std::size_t bytes);

// Runs `body` on a new detached thread with default attributes. False when it could not start.
bool start_detached_thread(std::function<void()> body);

// How start-up starts its threads: start_detached_thread, or a stand-in that tests use to make
// a start fail.
using ThreadStarter = std::function<bool(std::function<void()>)>;

// Makes the process survive its outputs: a write to a pipe whose reader has gone fails with an
// error instead of ending the process, and standard input, output or error closed when the
// process started are opened on the null device, so that no file opened later takes their
// place. Called once at the top of start-up, before any file is opened.
void protect_standard_streams();

// Has `before_exit` run once, on a thread of its own, when the process is asked to end (SIGINT or
// SIGTERM; Ctrl-C on a console), after which the request ends the process just as it would have
// without it. With `reload` given, a request to reload (SIGHUP, where the system has it) runs
// `reload` on that same thread instead of ending the process, once per request; requests are
// taken one at a time, so a reload never runs beside `before_exit`. Call before any other thread
// starts. False when it cannot be arranged; requests then take the system's default action.
bool on_termination_request(std::function<void()> before_exit, std::function<void()> reload = {});

// Writes as much of `text` to `file` as the system takes, bypassing the stream's buffer, and
// returns how many bytes it took: all of them, or fewer when a write failed (a full disk, a
// closed pipe), the rest not written. Nothing may be pending in the stream's own buffer.
std::size_t write_unbuffered(std::FILE* file, std::string_view text);

// The current local calendar time; false when it cannot be determined.
bool local_time(std::tm& now);

}  // namespace velmorin::platform
