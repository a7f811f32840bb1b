// How one download shows its progress: a bar drawn over itself on a terminal, or one line that
// sums it up elsewhere. Pure.
#pragma once

#include <cstdint>
#include <string>

namespace velmorin::tools {

// How far one download has come.
struct TransferProgress {
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;
  double seconds = 0;
};

// The progress line drawn over itself on a terminal of `columns` columns: a carriage return,
// a bar, the percentage, the bytes, the rate and the time left, narrower than the terminal so
// that it never wraps. The bar is left out when there is no room for it.
std::string progress_bar(const TransferProgress& progress, int columns);

// The one line that sums up a download where no bar is drawn.
std::string progress_summary(const TransferProgress& progress);

}  // namespace velmorin::tools
