// The gate between the serving loops and the end of the process.
#include <thread>

#include "protocol/protocol.h"

namespace velmorin {

bool AnswerGate::close(std::chrono::milliseconds limit) {
  closed_.store(true);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (answering_.load() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void stay_closed() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace velmorin
