// The lines the server writes for its decisions under a rollout plan, read back as written.
#include <gtest/gtest.h>

#include "common/calendar.h"
#include "protocol/rollout_plan.h"

namespace velmorin {
namespace {

const int64_t kDec18 = *date_seconds(2026, 12, 18);
// 8 * 3600 + 600 is 29400 s after midnight, so the stamp reads 08:10:00. It is built from kDec18,
// which must stay defined above it: constants of one file are initialised in the order they are
// written.
const std::string kStamp = format_time_stamp(calendar_time(kDec18 + 8 * 3600 + 600));

PlanDecision wave_opened(std::string image, int64_t wave, int64_t waves) {
  PlanDecision decision;
  decision.kind = PlanDecisionKind::wave_opened;
  decision.image = std::move(image);
  decision.wave = wave;
  decision.waves = waves;
  decision.count = 18;
  decision.of = 20;
  decision.seconds = 1800;
  return decision;
}

// Builds either kind of halt with the same 3 of 12 downloads, so the two lines differ in their
// wording, the limit and the time allowed.
PlanDecision halted(PlanDecisionKind kind, Amount limit) {
  PlanDecision decision;
  decision.kind = kind;
  decision.image = "firmware.zup";
  decision.count = 3;
  decision.of = 12;
  // The line for failed downloads has no place for a time, so a value other than 0 here could not
  // come back when the line is parsed.
  decision.seconds = kind == PlanDecisionKind::halted_missing ? 1200 : 0;
  decision.limit = limit;
  return decision;
}

PlanDecision resumed(int64_t before) {
  PlanDecision decision;
  decision.kind = PlanDecisionKind::resumed;
  decision.image = "firmware.zup";
  decision.before = before;
  return decision;
}

// Leaves the kind at its default, which is the one written as "in force". With is_halted the line
// says just "halted" and shows no wave figures, so the callers pass 0 and 0 for them.
PlanDecision in_force(int64_t wave, int64_t waves, bool is_halted) {
  PlanDecision decision;
  decision.image = "00000201 1000 0204";
  decision.wave = wave;
  decision.waves = waves;
  decision.halted = is_halted;
  return decision;
}

TEST(PlanDecisionLine, WritesEachDecisionInItsOwnWords) {
  const struct {
    PlanDecision decision;
    std::string expected;
  } rows[] = {
      {wave_opened("firmware.zup", 2, 3),
       "plan: image 'firmware.zup' wave 2 of 3 opened (upgraded 18 of 20, after 1800s)"},
      {halted(PlanDecisionKind::halted_failed, {3, false}),
       "plan: image 'firmware.zup' halted (failed 3 of 12 downloads, limit 3)"},
      {halted(PlanDecisionKind::halted_missing, {5, true}),
       "plan: image 'firmware.zup' halted (missing 3 of 12 downloads within 1200s, limit 5%)"},
      {resumed(kDec18 + 10 * 3600),
       "plan: image 'firmware.zup' resumed (halted before 2026-12-18 10:00:00)"},
      {in_force(1, 3, false), "plan: image '00000201 1000 0204' in force (wave 1 of 3 open)"},
      {in_force(0, 0, true), "plan: image '00000201 1000 0204' in force (halted)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(plan_decision_line(kStamp, row.decision), kStamp + " " + row.expected + "\n");
  }
}

// Every decision, under names a plan's author may write, comes back as it was, with the time.
TEST(PlanDecisionLine, ReadsBackWhatItWrites) {
  // Names that could upset the quoting: quotes inside, at the end or alone, bytes outside ASCII,
  // control bytes, a backslash and no characters at all. The sixth imitates the end of a halt
  // line, so a parser that stopped at the first quote would report a halt that never happened.
  const std::string names[] = {
      "firmware.zup",
      "00000201 1000 0204",
      "it's here.zup",
      "a'",
      "'",
      "x' halted (failed 1 of 2 downloads, limit 1)",
      "tab\there",
      "caf\xc3\xa9.zup",
      "back\\slash\x1b[2J\n.zup",
      "",
  };
  // The empty image names are filled in by the loop below. The figures lie at the edges: a limit
  // of 100% and one of 0, the last wave of three, and a resume time with 59 seconds, which would
  // be lost if only minutes were kept.
  const PlanDecision decisions[] = {
      wave_opened("", 1, 1),
      wave_opened("", 3, 3),
      halted(PlanDecisionKind::halted_failed, {100, true}),
      halted(PlanDecisionKind::halted_missing, {0, false}),
      resumed(kDec18 + 10 * 3600 + 59),
      in_force(2, 4, false),
      in_force(0, 0, true),
  };
  for (const std::string& name : names) {
    // Taken by value, so that each name goes into a copy and the table stays as it is.
    for (PlanDecision decision : decisions) {
      decision.image = name;
      for (const std::string& stamp : {kStamp, std::string(kUnknownTime)}) {
        std::string line = plan_decision_line(stamp, decision);
        SCOPED_TRACE(line);
        ASSERT_TRUE(line.ends_with('\n'));
        ASSERT_EQ(line.find('\n'), line.size() - 1);  // the name cannot end the line early
        // The parser takes the line without its newline; one left on is refused, as the test below
        // shows.
        line.pop_back();
        const auto read = parse_plan_decision_line(line);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->decision, decision);
        if (stamp == kStamp) {
          EXPECT_EQ(read->time, kDec18 + 8 * 3600 + 600);
        } else {
          // An unknown time reads back as no time at all, while the decision itself is still
          // recovered in full.
          EXPECT_FALSE(read->time.has_value());
        }
      }
    }
  }
}

TEST(PlanDecisionLine, RefusesWhatTheServerDoesNotWrite) {
  // Each row is a valid line spoilt in one place, so a row that parses points to the check that
  // let it through. Wave 4 of 3 is well formed but impossible, 99999999999999999999 does not fit
  // 64 bits, and \x41 stands for a plain A, which the writer leaves unescaped. Accepting such rows
  // would give one decision several spellings.
  const std::string near_misses[] = {
      // the stamp
      "Thu Dec 18 08:10:00 2026 plan: image 'a' in force (halted)",  // the 18th is a Friday
      "Fri Dec 18 08:10:00 2026  plan: image 'a' in force (halted)",
      "plan: image 'a' in force (halted)",
      "<time unknown>plan: image 'a' in force (halted)",
      // the name
      "<time unknown> plan: image a in force (halted)",
      "<time unknown> plan: image 'a in force (halted)",
      "<time unknown> plan: image 'a'in force (halted)",
      "<time unknown> plan: image 'caf\xc3\xa9' in force (halted)",  // bytes left unescaped
      "<time unknown> plan: image '\\x41' in force (halted)",        // an escape not needed
      "<time unknown> plan: image 'a\\' in force (halted)",
      // the numbers
      "<time unknown> plan: image 'a' wave 02 of 3 opened (upgraded 18 of 20, after 1800s)",
      "<time unknown> plan: image 'a' wave 0 of 3 opened (upgraded 18 of 20, after 1800s)",
      "<time unknown> plan: image 'a' wave 4 of 3 opened (upgraded 18 of 20, after 1800s)",
      "<time unknown> plan: image 'a' wave 2 of 3 opened (upgraded -1 of 20, after 1800s)",
      "<time unknown> plan: image 'a' wave 2 of 3 opened (upgraded 18 of 20, after 1800)",
      "<time unknown> plan: image 'a' wave 2 of 3 opened (upgraded 18 of 20, after 30m)",
      "<time unknown> plan: image 'a' wave 2 of 3 opened (upgraded 18 of +20, after 1800s)",
      "<time unknown> plan: image 'a' wave 2 of 3 opened (upgraded 99999999999999999999 of 20, "
      "after 1800s)",
      "<time unknown> plan: image 'a' halted (failed 3 of 12 downloads, limit 101%)",
      "<time unknown> plan: image 'a' halted (failed 3 of 12 downloads, limit 3%%)",
      "<time unknown> plan: image 'a' halted (failed 3 of 12 downloads, limit )",
      "<time unknown> plan: image 'a' halted (missing 3 of 12 downloads, limit 3)",
      "<time unknown> plan: image 'a' in force (wave 0 of 0 open)",
      // the time a halt is lifted before
      "<time unknown> plan: image 'a' resumed (halted before 2026-12-18T10:00:00)",
      "<time unknown> plan: image 'a' resumed (halted before 2026-12-18 10:00)",
      "<time unknown> plan: image 'a' resumed (halted before 2026-02-30 10:00:00)",
      // what follows
      "<time unknown> plan: image 'a' in force (halted) ",
      "<time unknown> plan: image 'a' in force (halted)\n",
      "<time unknown> plan: image 'a' in force (halted)'",
      "<time unknown> plan: image 'a' in force",
      "<time unknown> plan: image 'a' stopped (failed 3 of 12 downloads, limit 3)",
  };
  for (const std::string& line : near_misses) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(parse_plan_decision_line(line).has_value());
  }
}

}  // namespace
}  // namespace velmorin
