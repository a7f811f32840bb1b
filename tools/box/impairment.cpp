/*
 * Decides the fate of each datagram as it enters and keeps the surviving copies sorted by due
 * time. carry() draws for loss, then duplication, then a hold for each copy; take_due() and
 * next_due() need only look at the front. The order of the draws is part of what a seed repeats.
 */
#include "tools/box/impairment.h"

#include <algorithm>

namespace velmorin::tools {

ImpairedLink::ImpairedLink(ImpairmentRates rates, uint64_t seed) : rates_(rates), draws_(seed) {}

bool ImpairedLink::happens(double percent) {
  if (percent <= 0) return false;
  // uniform() stays below 1, so 100 percent always happens. A rate of 0 returned above without
  // using up a draw.
  return draws_.uniform() * 100 < percent;
}

void ImpairedLink::carry(std::span<const uint8_t> datagram, platform::Ipv4Endpoint peer,
                         Clock::time_point now) {
  ++counters_.carried;
  if (happens(rates_.loss_percent)) {
    ++counters_.lost;
    return;
  }
  int copies = 1;
  if (happens(rates_.duplicate_percent)) {
    ++counters_.duplicated;
    copies = 2;
  }
  for (int copy = 0; copy < copies; ++copy) {
    Clock::time_point due = now;
    if (happens(rates_.reorder_percent)) {
      ++counters_.held_back;
      // The 1 added makes the longest hold reachable: 5000 - 1000 + 1 = 4001 remainders, 0 to
      // 4000, give holds of 1000 to 5000 microseconds.
      const auto spread = static_cast<uint64_t>((kLongestHold - kShortestHold).count()) + 1;
      due += kShortestHold + std::chrono::microseconds(draws_.next() % spread);
    }
    const auto after = std::upper_bound(
        in_flight_.begin(), in_flight_.end(), due,
        [](Clock::time_point time, const LinkDatagram& held) { return time < held.due; });
    in_flight_.insert(after, LinkDatagram{{datagram.begin(), datagram.end()}, peer, due});
  }
}

std::optional<LinkDatagram> ImpairedLink::take_due(Clock::time_point now) {
  if (in_flight_.empty() || in_flight_.front().due > now) return std::nullopt;
  LinkDatagram first = std::move(in_flight_.front());
  in_flight_.erase(in_flight_.begin());
  return first;
}

std::optional<Clock::time_point> ImpairedLink::next_due() const {
  if (in_flight_.empty()) return std::nullopt;
  return in_flight_.front().due;
}

}  // namespace velmorin::tools
