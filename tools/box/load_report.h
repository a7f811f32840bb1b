// What a load test of many boxes reports: a progress line while the boxes run, and the summary
// at the end, for people and, in its last line, for scripts. Pure.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "tools/box/box_session.h"
#include "tools/box/round_trips.h"

namespace velmorin::tools {

// How far a run of several boxes has come; cheap enough to take every few seconds.
struct LoadProgress {
  int boxes = 0;
  int downloads_expected = 0;
  int downloads_completed = 0;
  int downloads_failed = 0;
  int failed_boxes = 0;  // boxes with at least one failed download
  uint64_t blocks = 0;
  uint64_t bytes = 0;
  uint64_t retries = 0;
};

// `boxes` are all of `fleet`'s.
LoadProgress progress_of(std::span<const BoxSession> boxes, const Fleet& fleet);

// One line for a terminal while the boxes run, after `seconds`.
std::string load_progress_line(const LoadProgress& progress, double seconds);

// What a run of several boxes achieved.
struct LoadSummary {
  LoadProgress progress;
  std::map<Failure, int> failures;  // failed downloads by reason
  double seconds = 0;
  double blocks_per_second = 0;
  double megabytes_per_second = 0;  // of 10^6 bytes of blocks received
  uint32_t p50_us = 0;
  uint32_t p99_us = 0;
  uint64_t corrupt_replies = 0;
  uint64_t duplicate_replies = 0;
  uint64_t stray_replies = 0;
  double slowest_download_seconds = 0;
  int slowest_download_box = 0;  // counted from 1; 0 when no download ended
  int slowest_box = 0;           // the box that ran longest, counted from 1; 0 when there is none
  double slowest_box_seconds = 0;
};

LoadSummary summarize(std::span<const BoxSession> boxes, const Fleet& fleet, double seconds);

// Lines for people, and a last line of key=value words for scripts.
std::string summary_text(const LoadSummary& summary);

}  // namespace velmorin::tools
