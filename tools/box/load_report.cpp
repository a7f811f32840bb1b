/*
 * Turns the state of a fleet of boxes into the figures and the text of a load test. Progress comes
 * from two sources: the boxes say how many of them had a failure, and the fleet's running counters
 * give the totals. The final summary starts from that same progress snapshot, then adds rates,
 * percentiles and the slowest download and box. The text functions work from these structs alone,
 * so a summary can be printed after the fleet has moved on or gone.
 */
#include "tools/box/load_report.h"

#include "common/text.h"

namespace velmorin::tools {

LoadProgress progress_of(std::span<const BoxSession> boxes, const Fleet& fleet) {
  LoadProgress progress;
  progress.boxes = static_cast<int>(boxes.size());
  // The plan's figure is per box: 50 boxes with 4 downloads each make 200 expected.
  progress.downloads_expected = progress.boxes * fleet.plan().downloads;
  for (const BoxSession& box : boxes) {
    // Counts boxes, not downloads: a box with three failed downloads adds one here and three to
    // its own tally.
    if (box.downloads_failed() > 0) ++progress.failed_boxes;
  }
  const BoxCounters& counters = fleet.counters();
  progress.downloads_completed = counters.downloads_completed;
  progress.downloads_failed = counters.downloads_failed;
  progress.blocks = counters.blocks_received;
  progress.bytes = counters.bytes_received;
  progress.retries = counters.retries;
  return progress;
}

std::string load_progress_line(const LoadProgress& p, double seconds) {
  return format_text("%.0f s: %d of %d downloads done, %d failed, %llu retries, %llu bytes\n",
                     seconds, p.downloads_completed, p.downloads_expected, p.downloads_failed,
                     static_cast<unsigned long long>(p.retries),
                     static_cast<unsigned long long>(p.bytes));
}

LoadSummary summarize(std::span<const BoxSession> boxes, const Fleet& fleet, double seconds) {
  LoadSummary summary;
  summary.progress = progress_of(boxes, fleet);
  summary.seconds = seconds;
  const BoxCounters& counters = fleet.counters();
  summary.failures = counters.failures;
  summary.corrupt_replies = counters.corrupt_replies;
  summary.duplicate_replies = counters.duplicate_replies;
  summary.stray_replies = counters.stray_replies;
  // With no duration above zero, both slowest-download fields keep their 0, which the report shows
  // as box 0.
  if (counters.slowest_download > Clock::duration{}) {
    summary.slowest_download_seconds =
        std::chrono::duration<double>(counters.slowest_download).count();
    // The counter holds an index from 0, while the report numbers boxes from 1 so that 0 can mean
    // none.
    summary.slowest_download_box = static_cast<int>(counters.slowest_download_box) + 1;
  }
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    // Boxes that have not finished count as running for all of `seconds`.
    const double box_seconds =
        boxes[i].finished() ? std::chrono::duration<double>(boxes[i].run_time()).count() : seconds;
    // The test for 0 lets the first box in even if it ran for no time at all. After that a box
    // must be strictly slower, so the earliest one wins a tie.
    if (summary.slowest_box == 0 || box_seconds > summary.slowest_box_seconds) {
      summary.slowest_box = static_cast<int>(i) + 1;
      summary.slowest_box_seconds = box_seconds;
    }
  }
  // Without elapsed time both rates stay 0 instead of dividing by zero.
  if (seconds > 0) {
    summary.blocks_per_second = static_cast<double>(summary.progress.blocks) / seconds;
    // Each block counts as kBlockBytes here, so this rate follows the block count and not
    // progress.bytes.
    summary.megabytes_per_second = summary.blocks_per_second * kBlockBytes / 1e6;
  }
  summary.p50_us = fleet.round_trips().percentile(0.50);
  summary.p99_us = fleet.round_trips().percentile(0.99);
  return summary;
}

std::string summary_text(const LoadSummary& s) {
  const LoadProgress& p = s.progress;
  // %llu needs exactly unsigned long long, and uint64_t is a different type on some platforms.
  const auto count = [](uint64_t value) { return static_cast<unsigned long long>(value); };
  std::string text;
  text += format_text("boxes                 %d\n", p.boxes);
  text +=
      format_text("downloads done        %d of %d\n", p.downloads_completed, p.downloads_expected);
  text += format_text("downloads failed      %d\n", p.downloads_failed);
  // Walking the label table rather than the map fixes the order of the reasons; a reason that did
  // not occur gets no line.
  for (const auto& [failure, label] : kFailureLabels) {
    const auto found = s.failures.find(failure);
    if (found != s.failures.end()) text += format_text("  %s: %d\n", label, found->second);
  }
  text += format_text("retries               %llu\n", count(p.retries));
  text += format_text("bytes                 %llu\n", count(p.bytes));
  text += format_text("seconds               %.3f\n", s.seconds);
  text += format_text("blocks per second     %.1f\n", s.blocks_per_second);
  text += format_text("megabytes per second  %.3f\n", s.megabytes_per_second);
  text += format_text("round trip p50        %u us\n", s.p50_us);
  text += format_text("round trip p99        %u us\n", s.p99_us);
  text += format_text("slowest download      %.3f s (box %d)\n", s.slowest_download_seconds,
                      s.slowest_download_box);
  text += format_text("slowest box           %d (%.3f s)\n", s.slowest_box, s.slowest_box_seconds);
  text += format_text("duplicate replies     %llu\n", count(s.duplicate_replies));
  text += format_text("corrupt replies       %llu\n", count(s.corrupt_replies));
  text += format_text("stray replies         %llu\n", count(s.stray_replies));
  // The arguments must stay in the order of the keys. slowest_seconds is the run time of the
  // slowest box, whereas slowest_download_seconds belongs to a single download.
  text += format_text(
      "result downloads_completed=%d downloads_expected=%d downloads_failed=%d "
      "blocks_per_second=%.1f megabytes_per_second=%.3f p50_us=%u p99_us=%u retries=%llu "
      "corrupt_replies=%llu duplicate_replies=%llu slowest_download_seconds=%.3f "
      "failed_boxes=%d bytes=%llu slowest_box=%d slowest_seconds=%.3f\n",
      p.downloads_completed, p.downloads_expected, p.downloads_failed, s.blocks_per_second,
      s.megabytes_per_second, s.p50_us, s.p99_us, count(p.retries), count(s.corrupt_replies),
      count(s.duplicate_replies), s.slowest_download_seconds, p.failed_boxes, count(p.bytes),
      s.slowest_box, s.slowest_box_seconds);
  return text;
}

}  // namespace velmorin::tools
