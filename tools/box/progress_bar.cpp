/*
 * Formats a snapshot of one download as text, keeping no state between calls. The bar line starts
 * with a carriage return and has no newline, so each call overwrites the last, while the summary
 * is a complete line. Both show the average rate since the start, not the current speed.
 */
#include "tools/box/progress_bar.h"

#include <algorithm>
#include <vector>

#include "common/text.h"

namespace velmorin::tools {
namespace {

// "812 B/s", "45.3 kB/s", "1.20 MB/s".
std::string rate_text(double bytes_per_second) {
  if (bytes_per_second >= 1e6) return format_text("%.2f MB/s", bytes_per_second / 1e6);
  if (bytes_per_second >= 1e3) return format_text("%.1f kB/s", bytes_per_second / 1e3);
  return format_text("%.0f B/s", bytes_per_second);
}

double rate_of(const TransferProgress& progress) {
  // A rate of 0 also stands for no time elapsed, and the bar then shows no time left.
  return progress.seconds > 0 ? static_cast<double>(progress.bytes_done) / progress.seconds : 0;
}

}  // namespace

std::string progress_bar(const TransferProgress& progress, int columns) {
  // The cap keeps the unsigned subtraction below from wrapping and the filled part from outgrowing
  // the bar.
  const uint64_t done = std::min(progress.bytes_done, progress.bytes_total);
  const uint64_t total = progress.bytes_total;
  const double rate = rate_of(progress);
  std::string left = "--:-- left";
  if (done == total) {
    left = "0:00 left";
  } else if (rate > 0) {
    // Adding 0.5 rounds to the nearest second. Minutes are not split into hours: 3700 seconds show
    // as 61:40.
    const auto seconds = static_cast<long long>(static_cast<double>(total - done) / rate + 0.5);
    left = format_text("%lld:%02lld left", seconds / 60, seconds % 60);
  }
  // Division rounds down, so 999 of 1000 bytes is 99% and 100% waits for the last byte.
  const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
  // The most telling figures first: on a narrow terminal the last ones are left out.
  const std::vector<std::string> figures{
      format_text("%3d%%", percent),
      format_text("%llu/%llu bytes", static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(total)),
      rate_text(rate), left};
  // The last column stays empty: a line that fills it wraps on some terminals.
  const auto room = static_cast<std::size_t>(std::max(columns - 1, 1));
  std::string text;
  for (const std::string& figure : figures) {
    if (text.size() + 1 + figure.size() > room) break;
    text += " " + figure;
  }
  constexpr std::size_t kNarrowestBar = 10;
  // The 2 is for the brackets. With 38 characters of figures, 40 columns leave no room for a bar,
  // while 60 columns leave 59 - 38 - 2 = 19 cells.
  if (text.size() + 2 + kNarrowestBar > room) {
    text.erase(0, text.find_first_not_of(' '));
    return "\r" + text.substr(0, room);
  }
  const std::size_t cells = room - text.size() - 2;
  const std::size_t filled = total == 0 ? cells : static_cast<std::size_t>(done * cells / total);
  return "\r[" + std::string(filled, '#') + std::string(cells - filled, '.') + "]" + text;
}

std::string progress_summary(const TransferProgress& progress) {
  return format_text("%llu of %llu bytes in %.1f s, %s\n",
                     static_cast<unsigned long long>(progress.bytes_done),
                     static_cast<unsigned long long>(progress.bytes_total), progress.seconds,
                     rate_text(rate_of(progress)).c_str());
}

}  // namespace velmorin::tools
