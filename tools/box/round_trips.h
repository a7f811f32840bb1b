// The round trips of every request a fleet of emulated boxes had answered, kept as counts in
// buckets rather than one number per request, so that memory stays the same however many
// blocks the boxes fetch. A bucket holds the durations that agree in their seven leading bits:
// below 128 us every microsecond has its own, above that a bucket spans at most 1/64 of its
// value, finer than a report of percentiles needs.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace velmorin::tools {

class RoundTrips {
 public:
  static constexpr int kMantissaBits = 7;

  void add(std::chrono::microseconds round_trip);

  // The value below which `share` of the round trips lie (nearest rank), as the lowest value of
  // its bucket; 0 when there are none.
  uint32_t percentile(double share) const;

  uint64_t count() const { return count_; }

 private:
  static constexpr int kBuckets = (32 - kMantissaBits + 1) << kMantissaBits;

  std::array<uint64_t, kBuckets> counts_{};
  uint64_t count_ = 0;
};

}  // namespace velmorin::tools
