// Runs emulated boxes, all in the calling thread, over a BoxTransport: the loop waits for the
// soonest of a reply, a box's time-out and a name found, and hands each event to the box it is
// for, so that a round costs what happened in it, not what the fleet holds. When asked, each
// box's datagrams pass through a pair of impaired links (one each way) on their way to and from
// the network, so that a clean network can be made a bad one. Host names that servers announce
// are looked up on threads of their own, once per name, so that a slow name server holds up no
// box but those that wait for it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "tools/box/box_session.h"
#include "tools/box/box_transport.h"
#include "tools/box/impairment.h"

namespace velmorin::tools {

// The same rates apply in each direction; every link draws from its own stream of `seed`.
struct LinkPlan {
  ImpairmentRates rates;
  uint64_t seed = 0;
};

// Runs `boxes` (box i is box i of `transport`) until every box has finished, calling
// `after_round` after each round (at least every second). Returns what the links did, summed
// over them all.
LinkCounters run_boxes(std::span<BoxSession> boxes, BoxTransport& transport, const LinkPlan& link,
                       const std::function<void()>& after_round);

}  // namespace velmorin::tools
