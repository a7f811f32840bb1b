// An index from a 64-bit hash to positions in a RecordStore kept beside it: open addressing with
// linear probing in one flat array, so that a look-up costs one or two cache lines where a
// node-based map costs a chain of them. Records are never removed. Not thread-safe. Hashes come
// from mix_hash, so that nearby keys land far apart.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tools/common/splitmix.h"

namespace velmorin::tools {

// Records in chunks that never move once made (pointers to them stay valid), where finding the
// n-th costs one step, while a deque of large records keeps a few per block behind a map. The
// first chunks are small, so that a short log costs little; then each doubles, up to a size
// that keeps the last chunk's unused part small beside the whole.
template <typename Record>
class RecordStore {
 public:
  Record& emplace_back() {
    if (size_ == capacity_) {
      const std::size_t chunk = chunk_size(chunks_.size());
      chunks_.push_back(std::make_unique<Record[]>(chunk));
      capacity_ += chunk;
    }
    return (*this)[size_++];
  }
  Record& operator[](std::size_t at) {
    const auto [chunk, offset] = place(at);
    return chunks_[chunk][offset];
  }
  const Record& operator[](std::size_t at) const {
    const auto [chunk, offset] = place(at);
    return chunks_[chunk][offset];
  }
  std::size_t size() const { return size_; }

  template <typename Store, typename Reference>
  class Iterator {
   public:
    Iterator(Store& store, std::size_t at) : store_(&store), at_(at) {}
    Reference operator*() const { return (*store_)[at_]; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return at_ != other.at_; }

   private:
    Store* store_;
    std::size_t at_;
  };
  auto begin() { return Iterator<RecordStore, Record&>(*this, 0); }
  auto end() { return Iterator<RecordStore, Record&>(*this, size_); }
  auto begin() const { return Iterator<const RecordStore, const Record&>(*this, 0); }
  auto end() const { return Iterator<const RecordStore, const Record&>(*this, size_); }

 private:
  // Chunk 0 holds records 0-15, chunk 1 records 16-31, chunk 2 records 32-63, and so on up to
  // chunk 8 (2048-4095); from chunk 9 on, each holds 4096.
  static constexpr std::size_t kFirstChunk = 16;
  static constexpr std::size_t kLargestChunk = 4096;
  static constexpr std::size_t kGrowingChunks = 9;

  static constexpr std::size_t chunk_size(std::size_t chunk) {
    if (chunk == 0) return kFirstChunk;
    return chunk < kGrowingChunks ? kFirstChunk << (chunk - 1) : kLargestChunk;
  }
  static constexpr std::pair<std::size_t, std::size_t> place(std::size_t at) {
    if (at < kFirstChunk) return {0, at};
    if (at < kLargestChunk) {
      const auto width = static_cast<std::size_t>(std::bit_width(at));
      return {width - 4, at - (std::size_t{1} << (width - 1))};
    }
    const std::size_t past = at - kLargestChunk;
    return {kGrowingChunks + past / kLargestChunk, past % kLargestChunk};
  }

  std::vector<std::unique_ptr<Record[]>> chunks_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class FlatIndex {
 public:
  // The position whose record `matches`, among those added with the same hash; nothing when none.
  template <typename Matches>
  std::optional<uint32_t> find(uint64_t hash, Matches&& matches) const {
    const auto tag = static_cast<uint32_t>(hash);
    for (std::size_t at = tag & mask(); slots_[at].position_plus_one != 0; at = (at + 1) & mask()) {
      const Slot& slot = slots_[at];
      if (slot.tag == tag && matches(slot.position_plus_one - 1)) return slot.position_plus_one - 1;
    }
    return std::nullopt;
  }

  // Asks the processor to fetch the slots a look-up of `hash` starts at, so that many look-ups
  // wait for memory together instead of one after another.
  void prefetch(uint64_t hash) const {
    // Unconditional: a compiler may drop a prefetch that stands under a condition.
    __builtin_prefetch(slots_.data() + (static_cast<uint32_t>(hash) & mask()));
  }

  // The first position added with a hash like `hash`, unchecked: what a look-up will most
  // likely compare, for fetching the record ahead of it.
  std::optional<uint32_t> likely(uint64_t hash) const {
    const auto tag = static_cast<uint32_t>(hash);
    const Slot& slot = slots_[tag & mask()];
    if (slot.position_plus_one == 0) return std::nullopt;
    return slot.position_plus_one - 1;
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
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.position_plus_one != 0) place(slot);
    }
  }

  std::vector<Slot> slots_ = std::vector<Slot>(16);  // never empty: a power of two
  std::size_t count_ = 0;
};

}  // namespace velmorin::tools
