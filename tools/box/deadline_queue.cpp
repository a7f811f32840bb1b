/*
 * Keeps a binary heap of moments beside a table that gives each box's index in it. rise() and
 * sink() move entries through place(), which writes both, so the two stay in step. set() and
 * remove() look the box up in the table, then let rise() or sink() restore the order.
 */
#include "tools/box/deadline_queue.h"

namespace velmorin::tools {

DeadlineQueue::DeadlineQueue(std::size_t boxes) : position_(boxes, kAbsent) {}

void DeadlineQueue::place(std::size_t at, Entry entry) {
  heap_[at] = entry;
  position_[entry.box] = static_cast<uint32_t>(at);
}

void DeadlineQueue::set(std::size_t box, Clock::time_point moment) {
  const uint32_t at = position_[box];
  if (at == kAbsent) {
    heap_.push_back({moment, static_cast<uint32_t>(box)});
    position_[box] = static_cast<uint32_t>(heap_.size() - 1);
    rise(heap_.size() - 1);
    return;
  }
  const bool sooner = moment < heap_[at].moment;
  heap_[at].moment = moment;
  if (sooner) {
    rise(at);
  } else {
    sink(at);
  }
}

void DeadlineQueue::remove(std::size_t box) {
  const uint32_t at = position_[box];
  if (at == kAbsent) return;
  position_[box] = kAbsent;
  const Entry last = heap_.back();
  heap_.pop_back();
  if (at == heap_.size()) return;
  place(at, last);
  // The entry from the back may come from another branch and belong above the hole: with moments 1
  // 10 2 11 12 3 4, removing 11 puts 4 under 10, so it must rise.
  rise(at);
  sink(position_[last.box]);
}

void DeadlineQueue::rise(std::size_t at) {
  const Entry entry = heap_[at];
  while (at > 0) {
    const std::size_t parent = (at - 1) / 2;
    if (!(entry.moment < heap_[parent].moment)) break;
    place(at, heap_[parent]);
    at = parent;
  }
  place(at, entry);
}

void DeadlineQueue::sink(std::size_t at) {
  const Entry entry = heap_[at];
  for (;;) {
    std::size_t child = 2 * at + 1;
    if (child >= heap_.size()) break;
    if (child + 1 < heap_.size() && heap_[child + 1].moment < heap_[child].moment) ++child;
    if (!(heap_[child].moment < entry.moment)) break;
    place(at, heap_[child]);
    at = child;
  }
  place(at, entry);
}

}  // namespace velmorin::tools
