// An index from a 64-bit hash to positions in a container kept elsewhere (a deque, so that
// records never move): open addressing with linear probing in one flat array, so that a look-up
// costs one or two cache lines where a node-based map costs a chain of them. Records are never
// removed. Not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace velmorin::tools {

class FlatIndex {
 public:
  // The position whose record `matches`, among those added with the same hash; nothing when none.
  template <typename Matches>
  std::optional<uint32_t> find(uint64_t hash, Matches&& matches) const {
    if (slots_.empty()) return std::nullopt;
    const auto tag = static_cast<uint32_t>(hash);
    for (std::size_t at = tag & mask(); slots_[at].position_plus_one != 0; at = (at + 1) & mask()) {
      const Slot& slot = slots_[at];
      if (slot.tag == tag && matches(slot.position_plus_one - 1)) return slot.position_plus_one - 1;
    }
    return std::nullopt;
  }

  // Records `position` under `hash`. Requires that no record added earlier matches it.
  void add(uint64_t hash, uint32_t position) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    place(Slot{static_cast<uint32_t>(hash), position + 1});
    ++count_;
  }

 private:
  struct Slot {
    uint32_t tag = 0;                // the low half of the hash
    uint32_t position_plus_one = 0;  // 0: empty
  };

  std::size_t mask() const { return slots_.size() - 1; }

  void place(Slot slot) {
    std::size_t at = slot.tag & mask();
    while (slots_[at].position_plus_one != 0) at = (at + 1) & mask();
    slots_[at] = slot;
  }

  void grow() {
    std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.position_plus_one != 0) place(slot);
    }
  }

  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

// A 64-bit mix of a 64-bit value, so that nearby keys land far apart.
constexpr uint64_t mix_hash(uint64_t value) {
  value ^= value >> 30;
  value *= 0xbf58476d1ce4e5b9ull;
  value ^= value >> 27;
  value *= 0x94d049bb133111ebull;
  return value ^ value >> 31;
}

}  // namespace velmorin::tools
