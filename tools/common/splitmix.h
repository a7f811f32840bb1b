// SplitMix64: a mix of a 64-bit value into 64 bits where nearby values land far apart, and the
// small generator of random draws built on it. Both give the same results on every compiler and
// system (which the standard library's distributions do not promise), so that a rehearsal
// repeats under the same seed and a hash table lays out its keys the same everywhere.
#pragma once

#include <cstdint>

namespace velmorin::tools {

constexpr uint64_t mix_hash(uint64_t value) {
  value ^= value >> 30;
  value *= 0xbf58476d1ce4e5b9ull;
  value ^= value >> 27;
  value *= 0x94d049bb133111ebull;
  return value ^ value >> 31;
}

// Draws seeded by the caller: the mix of a counter that steps by the golden ratio.
class SeededDraws {
 public:
  explicit SeededDraws(uint64_t seed) : state_(seed) {}

  uint64_t next() { return mix_hash(state_ += 0x9e3779b97f4a7c15ull); }

  // Evenly in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  uint64_t state_;
};

}  // namespace velmorin::tools
