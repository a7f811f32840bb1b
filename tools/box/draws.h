// A small generator of random draws seeded by the caller, giving the same sequence on every
// compiler and system (which the standard library's distributions do not promise), so that a
// rehearsal repeats under the same seed. SplitMix64.
#pragma once

#include <cstdint>

namespace velmorin::tools {

class SeededDraws {
 public:
  explicit SeededDraws(uint64_t seed) : state_(seed) {}

  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }

  // Evenly in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  uint64_t state_;
};

}  // namespace velmorin::tools
