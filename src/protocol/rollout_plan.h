// A rollout plan: for each image it names, the waves of boxes it is offered to, when the next wave
// opens and when the image halts. Read from a text file the operator writes; parsing is pure and
// never trusts the text (every number is bounded, every line is judged on its own).
//
// The file, one statement per line; '#' starts a comment; blank lines are ignored; words are
// separated by spaces or tabs:
//
//   image firmware.zup                     an image section, by the file name given on the
//                                          command line (or its last path component)
//   image 00000201 1000 0204               or by hardware, software type and version in
//                                          hexadecimal, as the log's request lines write them
//   wave ATA00017 ATA00018 10.1.0.0/24     a wave of boxes by name, address or address range
//   wave 20                                a wave of 20 boxes
//   wave 5%                                a wave of 5 percent of the boxes that ask
//   open upgraded=90% after=30m            the next wave opens once this many of the open
//                                          waves' boxes are upgraded (a count, or a share of
//                                          the boxes placed in them, a count wave counting as
//                                          full) and the last wave opened at least this long
//                                          ago
//   halt failed=3 missing=5% within=20m    the image halts at this many flash failures, or
//                                          this many boxes not back within the time after
//                                          their download (counts, or shares of downloads
//                                          done), whichever comes first
//   resume 2026-12-18T10:00:00             a halt from before this time (the server's local
//                                          time) is lifted
//
// Statements other than `image` belong to the image section above them. Boxes in no wave of an
// image form a last wave of their own, which opens as the others do. Durations are whole
// numbers followed by s, m, h or d; shares are whole percents from 1 to 100.
//
// What else the parser holds to:
// - Every statement but `image` needs an `image` line above it, and an image is planned once.
//   The file name form is one word; the header form is three hexadecimal words of at most 8, 4
//   and 4 digits.
// - A wave is one count (1 to 1000000), one share, or a list of box names and addresses. A word
//   of at most seven digits not starting with 0 is a count and a word ending in % is a share;
//   a word of digits, dots and a slash is an address a.b.c.d or a range a.b.c.d/n (no bits set
//   past its prefix). Any other word is a box name: at most 127 characters, as the server cuts
//   names, never the wildcard name 00000000, in one wave only of its image. So a box whose
//   name is a short number cannot be listed by name, but an eight-digit name is never taken for
//   a count.
// - `open`, `halt` and `resume` appear at most once per image. `open` takes upgraded= and
//   after=, at least one (one left out keeps its default: 100% and 0s); `halt` takes failed=
//   and missing=, at least one, and within= (at least 1s) only beside missing=. A key appears
//   once per line; counts in them are 1 to 1000000 as in waves.
// - Durations are at most 365d. `resume` takes one word: 2026-12-18, 2026-12-18T10:00 or
//   2026-12-18T10:00:00.
// - '#' anywhere starts a comment. A line ends at a line feed, a carriage return before it is
//   dropped, and a byte order mark at the start is skipped. A line longer than 4096 bytes, a
//   NUL or any other control byte but the tab refuses the text.
// - A text that names no image is refused, so an empty or cut-off file never lifts a plan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmorin {

// An address range: the addresses whose first `prefix_bits` bits are those of `address`.
struct AddressRange {
  uint32_t address = 0;  // first octet in the high byte
  int prefix_bits = 32;

  bool contains(uint32_t candidate) const;
  bool operator==(const AddressRange&) const = default;
};

// A count of boxes, or a share of some whole in percent.
struct Amount {
  int64_t value = 0;
  bool percent = false;

  bool operator==(const Amount&) const = default;
};

struct Wave {
  // Exactly one of these describes the wave: listed boxes (names and ranges), a count, or a share.
  std::vector<std::string> names;
  std::vector<AddressRange> ranges;
  std::optional<Amount> size;  // a count, or a share of the boxes that ask

  bool operator==(const Wave&) const = default;
};

// Which image a section is about.
struct ImageMatch {
  std::string file_name;  // empty when matched by its header fields
  uint32_t hardware = 0;
  uint16_t software_type = 0;
  uint16_t version = 0;

  bool operator==(const ImageMatch&) const = default;
};

struct ImagePlan {
  ImageMatch image;
  int line = 0;  // of its `image` statement
  std::vector<Wave> waves;
  // When the next wave opens; without an `open` line, once every box placed in the open waves
  // is upgraded.
  Amount open_upgraded{100, true};
  int64_t open_after_seconds = 0;
  // When the image halts; without them it never halts.
  std::optional<Amount> halt_failed;
  std::optional<Amount> halt_missing;
  int64_t missing_within_seconds = 3600;
  // A halt from before this time (seconds on the server's clock, as calendar.h counts them)
  // is lifted.
  std::optional<int64_t> resume_before;

  bool operator==(const ImagePlan&) const = default;
};

struct RolloutPlan {
  std::vector<ImagePlan> images;

  bool operator==(const RolloutPlan&) const = default;
};

struct PlanError {
  int line = 0;        // 1 for the first line
  std::string reason;  // in words, e.g. "a wave needs a count, a share or boxes"
};

// The plan a file's text describes, or the first line that is wrong and why.
std::variant<RolloutPlan, PlanError> parse_rollout_plan(std::string_view text);

// ---- What the server decides under a plan, one log line each ----
//
//   <stamp> plan: image 'firmware.zup' wave 2 of 3 opened (upgraded 18 of 20, after 1800s)
//   <stamp> plan: image 'firmware.zup' halted (failed 3 of 12 downloads, limit 3)
//   <stamp> plan: image 'firmware.zup' halted (missing 2 of 12 downloads within 1200s, limit 5%)
//   <stamp> plan: image 'firmware.zup' resumed (halted before 2026-12-18 10:00:00)
//   <stamp> plan: image 'firmware.zup' in force (wave 1 of 3 open)
//   <stamp> plan: image 'firmware.zup' in force (halted)
//
// The image is named as the plan names it (plan_image_name), escaped as escaped_text escapes a
// box's text. "in force" lines are written when a plan is taken on (start-up, reload) for each
// image it names, so a reader of a rotated log learns where each image stands.
enum class PlanDecisionKind { wave_opened, halted_failed, halted_missing, resumed, in_force };

struct PlanDecision {
  PlanDecisionKind kind = PlanDecisionKind::in_force;
  std::string image;  // as plan_image_name gives it, unescaped
  int64_t wave = 0;   // wave_opened, in_force (not halted): the newest wave open, from 1
  int64_t waves = 0;  // how many waves the image has, its last wave of boxes in no other included
  bool halted = false;  // in_force: the image is halted
  // wave_opened: the upgraded boxes and the boxes placed in the open waves;
  // halted_*: the flash failures or the boxes not back, and the downloads done.
  int64_t count = 0;
  int64_t of = 0;
  int64_t seconds = 0;  // wave_opened: since the last wave opened; halted_missing: the time allowed
  Amount limit;         // halted_*: the limit reached
  int64_t before = 0;   // resumed: halts from before this time (calendar.h seconds) are lifted

  bool operator==(const PlanDecision&) const = default;
};

// How a section's image is named in lines and in the state file: its file name, or
// "00000201 1000 0204".
std::string plan_image_name(const ImageMatch& image);

// The line for a decision, with its line end; `stamp` is the server's time stamp.
std::string plan_decision_line(std::string_view stamp, const PlanDecision& decision);

// A decision line read back (without its line end), with its time (nothing for
// "<time unknown>"); nothing for any other text.
struct TimedPlanDecision {
  std::optional<int64_t> time;
  PlanDecision decision;
};
std::optional<TimedPlanDecision> parse_plan_decision_line(std::string_view line);

}  // namespace velmorin
