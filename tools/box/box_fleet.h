// Runs emulated boxes over real UDP sockets, all in the calling thread: each box has its own
// non-blocking socket, and its datagrams pass through a pair of impaired links (one each way)
// on their way to and from the network, so that a clean network can be made a bad one.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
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

// Runs `boxes`, box i on `sockets[i]`, until every box has finished, calling `after_round`
// after each round (at least every second). Returns what the links did, summed over them all.
LinkCounters run_boxes(std::span<BoxSession> boxes, std::span<platform::UdpSocket> sockets,
                       const LinkPlan& link, const std::function<void()>& after_round);

}  // namespace velmorin::tools
