// The boxes' next moments, soonest first: a binary heap that knows where each box sits in it, so
// that a box whose moment moves is put in its new place at once rather than found by a scan of
// every box. Twenty bytes a box. Pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace velmorin::tools {

class DeadlineQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DeadlineQueue(std::size_t boxes);

  // Sets the moment of `box`, entering it when it is not in the queue.
  void set(std::size_t box, Clock::time_point moment);
  // Takes `box` out; nothing happens when it is not in.
  void remove(std::size_t box);
  bool contains(std::size_t box) const { return position_[box] != kAbsent; }

  bool empty() const { return heap_.empty(); }
  // The soonest moment and its box; only when not empty.
  Clock::time_point soonest() const { return heap_.front().moment; }
  std::size_t soonest_box() const { return heap_.front().box; }

 private:
  static constexpr uint32_t kAbsent = UINT32_MAX;

  struct Entry {
    Clock::time_point moment;
    uint32_t box;
  };

  void place(std::size_t at, Entry entry);
  // Moves the entry at `at` towards the front or the back until it is in order.
  void rise(std::size_t at);
  void sink(std::size_t at);

  std::vector<Entry> heap_;
  std::vector<uint32_t> position_;  // each box's place in heap_, or kAbsent
};

}  // namespace velmorin::tools
