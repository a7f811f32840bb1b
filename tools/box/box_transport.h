// How emulated boxes reach the network. Two ways behind one interface:
//  - shared sockets (Linux): a few sockets stand for every box, each datagram naming the box's
//    own address as its source and each reply routed to its box by the address and port it was
//    sent to; sends and receives go in batches, so a box costs no descriptor and a request a
//    fraction of a system call;
//  - a socket per box, bound to the box's own address: works everywhere, but each box holds a
//    descriptor and every wait looks at every socket.
// The shared way is taken where the system can name a datagram's source and the boxes send
// from addresses of their own (--from); otherwise every box needs a port of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/platform.h"
#include "tools/box/impairment.h"

namespace velmorin::tools {

// Where each box of a run sends from: box i from `first` + i / `per_address` when `first` is
// given (several boxes behind one address are told apart by their ports, as behind a NAT);
// otherwise from whichever address the system picks.
struct BoxAddresses {
  std::optional<uint32_t> first;
  std::size_t per_address = 1;

  std::optional<uint32_t> of(std::size_t box) const {
    if (!first) return std::nullopt;
    return static_cast<uint32_t>(*first + box / per_address);
  }
  // How many addresses `boxes` boxes send from; 0 when the system picks.
  std::size_t count(std::size_t boxes) const {
    return first ? (boxes + per_address - 1) / per_address : 0;
  }
};

// The last address of `count` addresses from `first` on; nothing when they run past
// 255.255.255.255.
std::optional<uint32_t> last_address_of(uint32_t first, std::size_t count);

// The most boxes a run may hold when each needs a socket of its own.
inline constexpr std::size_t kMostBoxesWithSocketEach = 10000;

// Files a run of boxes holds open besides its sockets (standard streams, the truth file, the
// name lookups' sockets).
inline constexpr std::size_t kFilesBesideSockets = 32;

class BoxTransport {
 public:
  // A datagram for `box` from `sender`, received at `now`.
  using Delivery = std::function<void(std::size_t box, std::span<const uint8_t> datagram,
                                      platform::Ipv4Endpoint sender, Clock::time_point now)>;

  virtual ~BoxTransport() = default;

  // Sends a datagram of `box` to `to`: at once, or queued until flush().
  virtual void send(std::size_t box, std::span<const uint8_t> datagram,
                    platform::Ipv4Endpoint to) = 0;
  virtual void flush() = 0;
  // Waits at most `timeout_ms` for datagrams and hands those that arrived to `deliver`. True
  // when more may be waiting already.
  virtual bool receive(int timeout_ms, const Delivery& deliver) = 0;
  // The box has finished: nothing more is delivered to it.
  virtual void release(std::size_t box) = 0;
};

// The transport for `boxes` boxes sending from `addresses`, a socket per box when
// `socket_per_box` or when the system cannot share sockets. Nothing, with the reason in
// `error`, when the sockets cannot be had; `bad_address` then tells whether an address was at
// fault (one that is no address of this machine).
std::unique_ptr<BoxTransport> open_box_transport(std::size_t boxes, const BoxAddresses& addresses,
                                                 bool socket_per_box, std::string& error,
                                                 bool& bad_address);

}  // namespace velmorin::tools
