// A rehearsed rollout: what befalls each box (drawn from a seed), the ground truth of what became
// of every box as a CSV file, and the report that counts the outcomes. Pure.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/box/box_session.h"
#include "tools/box/box_transport.h"

namespace velmorin::tools {

struct RolloutRates {
  double ramp_seconds = 0;  // boxes are keyed in evenly over this time
  double reboot_seconds = 0;
  double flash_failure_percent = 0;
  double vanish_percent = 0;
  uint64_t seed = 0;
};

// The most times a held-back box asks again, and the times it does when only the wait is given.
inline constexpr int kMostAsksAgain = 10000;
inline constexpr int kDefaultAsksAgain = 60;
// The wait before asking again, in seconds: from a millisecond (a shorter one only makes the
// boxes hammer the server) to a day.
inline constexpr double kShortestAskAgainWait = 0.001;
inline constexpr double kLongestAskAgainWait = 86400;

// "SECONDS[,TIMES]": the wait, a decimal number such as 30 or 2.5, and the times, 1 to
// kMostAsksAgain (kDefaultAsksAgain when not given). Nothing when the text is not so.
std::optional<AskAgain> parse_ask_again(std::string_view text);

// The part of each of `count` boxes, box by box: its moment of being keyed in and its fate.
std::vector<RolloutPlan> draw_rollout(std::size_t count, const RolloutRates& rates);

// The columns of the truth file, in order.
inline constexpr const char* kTruthHeader =
    "address,hardware,type,version_before,version_after,kind,outcome,keyed_in,download_end,"
    "came_back,name,image\n";

// One row per box after kTruthHeader: the address it sent from (empty when the system chose),
// what it reported, the version it runs after the rollout (empty when it vanished, as nobody
// knows), its outcome, the times in seconds from the start of the run (empty when they did not
// happen), the name it sent (empty when none) and the file name of the image it downloaded
// (empty when it downloaded none). A field holding a comma or a quote is quoted.
// Written row by row, so that a fleet of any size costs no memory for its truth.
void write_truth_csv(std::ostream& out, std::span<const BoxSession> boxes,
                     const BoxAddresses& addresses);

// Whether a box of a rollout ended otherwise than planned: its download failed, or it flashed
// the image and was not confirmed.
bool fell_short(const BoxSession& box);

struct RolloutSummary {
  int boxes = 0;
  std::map<Outcome, int> outcomes;
  // The failures behind the download_failed and not_confirmed outcomes, by reason.
  std::map<Outcome, std::map<Failure, int>> failures;
  int downloads = 0;
  uint64_t requests = 0;
  uint64_t retries = 0;
  uint64_t needless_retries = 0;
  uint64_t corrupt_replies = 0;
  uint64_t duplicate_replies = 0;
  uint64_t stray_replies = 0;
  uint32_t p50_us = 0;
  uint32_t p99_us = 0;
  double seconds = 0;

  // Every box reached an outcome the rehearsal planned for it.
  bool as_planned() const;
};

// The boxes of `fleet`, all of them.
RolloutSummary summarize_rollout(std::span<const BoxSession> boxes, const Fleet& fleet,
                                 double seconds);

// Lines for people, and a last line of key=value words for scripts.
std::string rollout_summary_text(const RolloutSummary& summary);

}  // namespace velmorin::tools
