#include "tools/box/box_transport.h"

#include <algorithm>
#include <vector>

#include "common/bytes.h"
#include "common/text.h"
#include "platform/tool_platform.h"

namespace velmorin::tools {
namespace {

// Datagrams read from one socket before the others get their turn.
constexpr std::size_t kDatagramsPerTurn = 64;
// Larger than any datagram, so that none is cut short and mistaken for a shorter reply.
constexpr std::size_t kLargestDatagram = 65536;
// Boxes that share one socket: few enough that the socket's receive queue holds a reply for
// each of them when they all wait at once.
constexpr std::size_t kBoxesPerSharedSocket = 256;
// The receive queue asked for each shared socket; the system may grant less.
constexpr int kSharedReceiveQueue = 4 << 20;
// Datagrams queued before they are sent without waiting for the round's end: enough to share
// the system call among many, few enough that the server works on the first requests while
// the boxes still answer the rest of a batch (and that a fleet keyed in at once costs no
// memory for all its first requests).
constexpr std::size_t kSendBatch = 16;

bool is_loopback(uint32_t address) { return (address >> 24) == 127; }

std::string not_this_machine(std::size_t box, uint32_t address) {
  return format_text("box %zu cannot send from %s: it is no address of this machine", box + 1,
                     dotted_address(address).c_str());
}

std::string too_few_files(std::size_t boxes, std::size_t sockets, std::size_t allowed) {
  const std::size_t room = allowed > kFilesBesideSockets ? allowed - kFilesBesideSockets : 0;
  return format_text(
      "%zu boxes need %zu open files, but this system allows %zu, enough for %zu sockets: raise "
      "the hard limit (ulimit -Hn, or LimitNOFILE= for a service), run fewer boxes, or give "
      "--from so that boxes share sockets",
      boxes, sockets + kFilesBesideSockets, allowed, room);
}

// Each box on a non-blocking socket of its own, bound to its own address when it has one.
class SocketPerBox final : public BoxTransport {
 public:
  explicit SocketPerBox(std::vector<platform::UdpSocket> sockets)
      : sockets_(std::move(sockets)) {}

  void send(std::size_t box, std::span<const uint8_t> datagram,
            platform::Ipv4Endpoint to) override {
    // A datagram the system refuses is lost like one the network drops: the time-out resends it.
    platform::send_to(sockets_[box], datagram, to);
  }

  void flush() override {}

  bool receive(int timeout_ms, const Delivery& deliver) override {
    bool more = false;
    for (const std::size_t box : platform::wait_for_datagrams(sockets_, timeout_ms)) {
      const Clock::time_point now = Clock::now();
      std::size_t turn = 0;
      for (; turn < kDatagramsPerTurn && sockets_[box].is_open(); ++turn) {
        std::size_t length = 0;
        platform::Ipv4Endpoint sender;
        if (platform::receive_from(sockets_[box], buffer_, length, sender) !=
            platform::Received::datagram) {
          break;
        }
        deliver(box, std::span(buffer_).first(length), sender, now);
      }
      more = more || turn == kDatagramsPerTurn;
    }
    return more;
  }

  void release(std::size_t box) override { sockets_[box] = platform::UdpSocket{}; }

 private:
  std::vector<platform::UdpSocket> sockets_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kLargestDatagram);
};

// Every box on one of a few sockets bound to the wildcard address, each sending from its own
// address. Box i uses socket i % sockets; since there are at least as many sockets as boxes
// behind one address, the boxes of an address sit on different sockets, so the address a reply
// was sent to and the socket it arrived on name its box.
class SharedSockets final : public BoxTransport {
 public:
  SharedSockets(std::vector<platform::UdpSocket> sockets, std::size_t boxes,
                const BoxAddresses& addresses)
      : sockets_(std::move(sockets)),
        boxes_(boxes),
        addresses_(addresses),
        released_(boxes, false),
        pending_(sockets_.size()) {
    for (std::size_t i = 0; i < kDatagramsPerTurn; ++i) {
      buffers_.emplace_back(kLargestDatagram);
      slots_.push_back({buffers_.back(), 0, {}, 0});
    }
  }

  void send(std::size_t box, std::span<const uint8_t> datagram,
            platform::Ipv4Endpoint to) override {
    const std::size_t offset = bytes_.size();
    bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
    pending_[box % sockets_.size()].push_back(
        {offset, datagram.size(), *addresses_.of(box), to});
    if (++pending_count_ == kSendBatch) flush();
  }

  void flush() override {
    if (pending_count_ == 0) return;
    for (std::size_t s = 0; s < sockets_.size(); ++s) {
      if (pending_[s].empty()) continue;
      batch_.clear();
      for (const Pending& send : pending_[s]) {
        batch_.push_back({std::span(bytes_).subspan(send.offset, send.length), send.from, send.to});
      }
      // A datagram the system refuses is lost like one the network drops.
      platform::send_batch_from(sockets_[s], batch_);
      pending_[s].clear();
    }
    bytes_.clear();
    pending_count_ = 0;
  }

  bool receive(int timeout_ms, const Delivery& deliver) override {
    bool more = false;
    for (const std::size_t s : platform::wait_for_datagrams(sockets_, timeout_ms)) {
      const std::size_t count = platform::receive_batch_addressed(sockets_[s], slots_);
      const Clock::time_point now = Clock::now();
      for (std::size_t i = 0; i < count; ++i) {
        const platform::AddressedDatagram& arrived = slots_[i];
        if (const std::optional<std::size_t> box = box_of(s, arrived.local_address)) {
          deliver(*box, arrived.buffer.first(arrived.length), arrived.sender, now);
        }
      }
      more = more || count == slots_.size();
    }
    return more;
  }

  void release(std::size_t box) override { released_[box] = true; }

 private:
  struct Pending {
    std::size_t offset;
    std::size_t length;
    uint32_t from;
    platform::Ipv4Endpoint to;
  };

  // The box that sends from `address` on socket `s`; nothing for a datagram sent to no box
  // (or to one that has finished).
  std::optional<std::size_t> box_of(std::size_t s, uint32_t address) const {
    const uint32_t first = *addresses_.first;
    if (address < first) return std::nullopt;
    const std::size_t per_address = addresses_.per_address;
    const std::size_t base = std::size_t{address - first} * per_address;
    if (base >= boxes_) return std::nullopt;
    const std::size_t count = sockets_.size();
    const std::size_t offset = (s + count - base % count) % count;
    const std::size_t box = base + offset;
    if (offset >= per_address || box >= boxes_ || released_[box]) return std::nullopt;
    return box;
  }

  std::vector<platform::UdpSocket> sockets_;
  std::size_t boxes_;
  BoxAddresses addresses_;
  std::vector<bool> released_;
  std::vector<std::vector<Pending>> pending_;  // per socket
  std::vector<uint8_t> bytes_;                 // of every datagram pending
  std::size_t pending_count_ = 0;
  std::vector<platform::SourcedDatagram> batch_;
  std::vector<std::vector<uint8_t>> buffers_;
  std::vector<platform::AddressedDatagram> slots_;
};

std::unique_ptr<BoxTransport> open_socket_per_box(std::size_t boxes,
                                                  const BoxAddresses& addresses,
                                                  std::string& error, bool& bad_address) {
  if (boxes > kMostBoxesWithSocketEach) {
    error = format_text(
        "%zu boxes need a socket each here, and a run holds at most %zu that way%s", boxes,
        kMostBoxesWithSocketEach,
        platform::can_send_from_chosen_address() ? ": give --from so that boxes share sockets"
                                                 : "");
    return nullptr;
  }
  const std::size_t allowed = platform::raise_open_file_limit(boxes + kFilesBesideSockets);
  if (allowed < boxes + kFilesBesideSockets) {
    error = too_few_files(boxes, boxes, allowed);
    return nullptr;
  }
  std::vector<platform::UdpSocket> sockets;
  sockets.reserve(boxes);
  for (std::size_t i = 0; i < boxes; ++i) {
    platform::UdpSocket socket = platform::open_udp_socket();
    if (!socket.is_open()) {
      error = format_text("cannot open a UDP socket for box %zu", i + 1);
      return nullptr;
    }
    if (const std::optional<uint32_t> address = addresses.of(i)) {
      if (!platform::bind_address(socket, {*address, 0})) {
        bad_address = true;
        error = not_this_machine(i, *address);
        return nullptr;
      }
    } else if (!platform::bind_wildcard(socket, 0)) {
      error = format_text("cannot bind a UDP socket for box %zu", i + 1);
      return nullptr;
    }
    if (!platform::set_non_blocking(socket)) {
      error = format_text("cannot make the socket of box %zu non-blocking", i + 1);
      return nullptr;
    }
    sockets.push_back(std::move(socket));
  }
  return std::make_unique<SocketPerBox>(std::move(sockets));
}

// Whether every address the boxes send from belongs to this machine, found by binding a socket
// to each; loopback addresses always do. Nothing, or the reason.
std::optional<std::string> foreign_address(std::size_t boxes, const BoxAddresses& addresses) {
  for (std::size_t a = 0; a < addresses.count(boxes); ++a) {
    const auto address = static_cast<uint32_t>(*addresses.first + a);
    if (is_loopback(address)) continue;
    platform::UdpSocket probe = platform::open_udp_socket();
    if (!platform::bind_address(probe, {address, 0})) {
      return not_this_machine(a * addresses.per_address, address);
    }
  }
  return std::nullopt;
}

std::unique_ptr<BoxTransport> open_shared_sockets(std::size_t boxes,
                                                  const BoxAddresses& addresses,
                                                  std::string& error, bool& bad_address) {
  if (const std::optional<std::string> reason = foreign_address(boxes, addresses)) {
    bad_address = true;
    error = *reason;
    return nullptr;
  }
  const std::size_t count = std::max(
      addresses.per_address, (boxes + kBoxesPerSharedSocket - 1) / kBoxesPerSharedSocket);
  const std::size_t allowed = platform::raise_open_file_limit(count + kFilesBesideSockets);
  if (allowed < count + kFilesBesideSockets) {
    error = too_few_files(boxes, count, allowed);
    return nullptr;
  }
  std::vector<platform::UdpSocket> sockets;
  sockets.reserve(count);
  for (std::size_t s = 0; s < count; ++s) {
    platform::UdpSocket socket = platform::open_udp_socket();
    if (!socket.is_open() || !platform::bind_wildcard(socket, 0) ||
        !platform::set_non_blocking(socket) || !platform::report_local_addresses(socket)) {
      error = format_text("cannot set up shared socket %zu of %zu", s + 1, count);
      return nullptr;
    }
    platform::set_receive_buffer(socket, kSharedReceiveQueue);
    platform::set_dont_fragment(socket);
    sockets.push_back(std::move(socket));
  }
  return std::make_unique<SharedSockets>(std::move(sockets), boxes, addresses);
}

}  // namespace

std::optional<uint32_t> last_address_of(uint32_t first, std::size_t count) {
  if (count == 0) return first;
  const uint64_t last = uint64_t{first} + count - 1;
  if (last > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(last);
}

std::unique_ptr<BoxTransport> open_box_transport(std::size_t boxes, const BoxAddresses& addresses,
                                                 bool socket_per_box, std::string& error,
                                                 bool& bad_address) {
  bad_address = false;
  if (!socket_per_box && addresses.first && platform::can_send_from_chosen_address()) {
    return open_shared_sockets(boxes, addresses, error, bad_address);
  }
  return open_socket_per_box(boxes, addresses, error, bad_address);
}

}  // namespace velmorin::tools
