#include "tools/box/impairment.h"

#include <algorithm>

namespace velmorin::tools {

ImpairedLink::ImpairedLink(ImpairmentRates rates, uint64_t seed) : rates_(rates), state_(seed) {}

// SplitMix64: small, and the same sequence on every compiler and system, which the standard
// library's distributions do not promise.
uint64_t ImpairedLink::draw() {
  uint64_t z = (state_ += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

bool ImpairedLink::happens(double percent) {
  if (percent <= 0) return false;
  const double uniform = static_cast<double>(draw() >> 11) * 0x1.0p-53;  // in [0, 1)
  return uniform * 100 < percent;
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
      const auto spread = static_cast<uint64_t>((kLongestHold - kShortestHold).count()) + 1;
      due += kShortestHold + std::chrono::microseconds(draw() % spread);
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
