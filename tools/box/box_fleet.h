// Runs emulated boxes over real UDP sockets, all in the calling thread: each box has its own
// non-blocking socket (bound to an address of its own when asked, so that the server tells the
// boxes apart as it tells real ones apart), and its datagrams pass through a pair of impaired
// links (one each way) on their way to and from the network, so that a clean network can be
// made a bad one. Host names that servers announce are looked up on threads of their own, once
// per name, so that a slow name server holds up no box but those that wait for it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/box/box_session.h"
#include "tools/box/impairment.h"

namespace velmorin::tools {

// The same rates apply in each direction; every link draws from its own stream of `seed`.
struct LinkPlan {
  ImpairmentRates rates;
  uint64_t seed = 0;
};

// Files a run of boxes holds open besides its sockets (standard streams, the truth file, the
// name lookups' sockets).
inline constexpr std::size_t kFilesBesideSockets = 32;

// The last address of `count` addresses from `first` on; nothing when they run past
// 255.255.255.255.
std::optional<uint32_t> last_address_of(uint32_t first, std::size_t count);

// One non-blocking socket per box, box i sending from `first_address` + i when given, otherwise
// from whichever address the system picks. Nothing, with the reason in `error`, when a socket
// cannot be had; `bad_address` then tells whether the address was at fault.
std::optional<std::vector<platform::UdpSocket>> open_box_sockets(
    std::size_t count, std::optional<uint32_t> first_address, std::string& error,
    bool& bad_address);

// Runs `boxes`, box i on `sockets[i]`, until every box has finished, calling `after_round`
// after each round (at least every second). Returns what the links did, summed over them all.
LinkCounters run_boxes(std::span<BoxSession> boxes, std::span<platform::UdpSocket> sockets,
                       const LinkPlan& link, const std::function<void()>& after_round);

}  // namespace velmorin::tools
