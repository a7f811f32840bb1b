#include "tools/box/round_trips.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace velmorin::tools {
namespace {

constexpr int kMantissaBits = RoundTrips::kMantissaBits;
constexpr uint32_t kExactBelow = 1u << kMantissaBits;

// Values below kExactBelow are their own bucket; above, the bucket is how far the value is
// shifted to keep its leading kMantissaBits bits, followed by those bits.
std::size_t bucket_of(uint32_t value) {
  if (value < kExactBelow) return value;
  const int shift = std::bit_width(value) - kMantissaBits;
  return (static_cast<std::size_t>(shift) << kMantissaBits) | (value >> shift);
}

uint32_t lowest_in(std::size_t bucket) {
  if (bucket < kExactBelow) return static_cast<uint32_t>(bucket);
  const auto shift = static_cast<int>(bucket >> kMantissaBits);
  return static_cast<uint32_t>(bucket & (kExactBelow - 1)) << shift;
}

}  // namespace

void RoundTrips::add(std::chrono::microseconds round_trip) {
  const auto micros =
      static_cast<uint32_t>(std::clamp<int64_t>(round_trip.count(), 0, int64_t{UINT32_MAX}));
  ++counts_[bucket_of(micros)];
  ++count_;
}

uint32_t RoundTrips::percentile(double share) const {
  if (count_ == 0) return 0;
  const auto rank = std::clamp<uint64_t>(
      static_cast<uint64_t>(std::ceil(share * static_cast<double>(count_))), 1, count_);
  uint64_t seen = 0;
  for (std::size_t bucket = 0; bucket < counts_.size(); ++bucket) {
    seen += counts_[bucket];
    if (seen >= rank) return lowest_in(bucket);
  }
  return 0;
}

}  // namespace velmorin::tools
