// A bad network between an emulated box and the server, one direction at a time: each datagram
// that enters an ImpairedLink is lost, or delivered, or delivered twice, and each copy may be
// held back a few milliseconds so that later datagrams overtake it. The draws come from a
// generator seeded by the caller, so the same seed gives the same fate to the n-th datagram.
//
// Pure: the caller hands in the time and takes out what has fallen due. One link per box and
// direction, used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/platform.h"
#include "tools/common/splitmix.h"

namespace velmorin::tools {

using Clock = std::chrono::steady_clock;

// Shares of the datagrams in one direction, in percent from 0 to 100.
struct ImpairmentRates {
  double loss_percent = 0;
  double duplicate_percent = 0;
  double reorder_percent = 0;

  bool any() const { return loss_percent > 0 || duplicate_percent > 0 || reorder_percent > 0; }
};

struct LinkDatagram {
  std::vector<uint8_t> bytes;
  platform::Ipv4Endpoint peer;  // where it goes, or where it came from
  Clock::time_point due;
};

struct LinkCounters {
  uint64_t carried = 0;
  uint64_t lost = 0;
  uint64_t duplicated = 0;
  uint64_t held_back = 0;  // copies, so a duplicated datagram may count twice
};

class ImpairedLink {
 public:
  // How long a held-back copy waits: drawn evenly from this range.
  static constexpr std::chrono::microseconds kShortestHold{1000};
  static constexpr std::chrono::microseconds kLongestHold{5000};

  ImpairedLink(ImpairmentRates rates, uint64_t seed);

  // The datagram enters the link at `now`.
  void carry(std::span<const uint8_t> datagram, platform::Ipv4Endpoint peer, Clock::time_point now);

  // The datagram due first, if it is due at `now`; taken out of the link. Copies due at the
  // same moment leave in the order they entered.
  std::optional<LinkDatagram> take_due(Clock::time_point now);

  // When the next datagram falls due; nothing when the link is empty.
  std::optional<Clock::time_point> next_due() const;

  const LinkCounters& counters() const { return counters_; }

 private:
  bool happens(double percent);

  ImpairmentRates rates_;
  SeededDraws draws_;
  std::vector<LinkDatagram> in_flight_;  // ordered by due time
  LinkCounters counters_;
};

}  // namespace velmorin::tools
