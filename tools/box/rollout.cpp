/*
 * Rehearses a rollout from both ends: it draws each box's part beforehand and reports afterwards
 * what became of the boxes. The drawn plans depend on nothing but the count and the rates, seed
 * included, so a run's parts can be drawn again. Afterwards the truth file gives one row per box,
 * while the summary tallies outcomes from the boxes and traffic from the fleet's counters. The
 * helpers at the top turn missing moments and unknown versions into empty fields, which keeps the
 * columns aligned.
 */
#include "tools/box/rollout.h"

#include <charconv>

#include "common/bytes.h"
#include "common/text.h"
#include "tools/common/arguments.h"
#include "tools/common/splitmix.h"

namespace velmorin::tools {
namespace {

// The rollout's draws come from their own stream, apart from the links' streams of the same seed.
constexpr uint64_t kRolloutStream = 0x726f6c6c6f757421;

std::string seconds_since(const BoxSession& box, std::optional<Clock::duration> moment) {
  if (!moment) return "";
  return format_text("%.3f", std::chrono::duration<double>(*moment - box.started_at()).count());
}

// The version a box runs once its part has ended; nothing when nobody can tell.
std::optional<uint16_t> version_after(const BoxSession& box) {
  // Outcomes not named below leave the box on the version it had before.
  const uint16_t before = box.identity().version;
  switch (box.outcome()) {
    case Outcome::upgraded:
      return box.new_version();
    case Outcome::vanished:
      return std::nullopt;
    case Outcome::not_confirmed:
      // An unconfirmed box may still have flashed the image, so its drawn fate decides which
      // version it runs. This reads the box's plan, so a box with this outcome must have one.
      return box.rollout()->fate == BoxFate::flashes ? box.new_version() : before;
    default:
      return before;
  }
}

// A field as CSV has it: quoted, its quotes doubled, when it holds a comma, a quote or a line
// break.
std::string csv_field(const std::string& text) {
  // Most of the care is for names: a"b becomes "a""b" in quotes, while a plain name passes through
  // unchanged.
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// "flash failed" as a key of the line for scripts: "flash_failed".
std::string key_of(Outcome outcome) {
  std::string key = outcome_label(outcome);
  for (char& c : key) {
    if (c == ' ') c = '_';
  }
  return key;
}

}  // namespace

std::optional<AskAgain> parse_ask_again(std::string_view text) {
  const std::size_t comma = text.find(',');
  // Without a comma the position is npos, and substr then takes the whole text.
  const std::string_view wait_text = text.substr(0, comma);
  double seconds = 0;
  // The fixed format refuses exponents such as 1e3, and from_chars ignores the locale, so the
  // decimal separator is always a point. Checking where parsing ended refuses trailing characters,
  // as in "30s".
  const auto [end, error] = std::from_chars(wait_text.data(), wait_text.data() + wait_text.size(),
                                            seconds, std::chars_format::fixed);
  // Written so that NaN fails too.
  if (error != std::errc{} || end != wait_text.data() + wait_text.size() ||
      !(seconds >= kShortestAskAgainWait && seconds <= kLongestAskAgainWait)) {
    return std::nullopt;
  }
  AskAgain ask_again{std::chrono::round<Clock::duration>(std::chrono::duration<double>(seconds)),
                     kDefaultAsksAgain};
  if (comma != std::string_view::npos) {
    // The limit handed to the parser covers the upper end, so zero has to be refused separately.
    // "2.5,3" means three more asks 2.5 seconds apart, and "30" alone means kDefaultAsksAgain of
    // them.
    const std::optional<uint64_t> times = parse_unsigned(text.substr(comma + 1), kMostAsksAgain);
    if (!times || *times == 0) return std::nullopt;
    ask_again.times = static_cast<int>(*times);
  }
  return ask_again;
}

std::vector<RolloutPlan> draw_rollout(std::size_t count, const RolloutRates& rates) {
  SeededDraws draws(rates.seed ^ kRolloutStream);
  std::vector<RolloutPlan> plans;
  plans.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    RolloutPlan plan;
    // Each box takes exactly two draws, the moment first and the fate second, whatever the rates
    // are. Changing a percentage therefore leaves the moments of the same seed alone, and a larger
    // count only adds boxes at the end. A third draw or another order would change the plans of
    // existing seeds.
    plan.keyed_in = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(draws.uniform() * rates.ramp_seconds));
    const double fate = draws.uniform() * 100;
    // The two percentages are laid end to end on one scale. With 5% flash failures and 10%
    // vanishing, a draw of 3 fails to flash, 12 vanishes because it is below 15, and 40 keeps the
    // plan's default fate.
    if (fate < rates.flash_failure_percent) {
      plan.fate = BoxFate::flash_fails;
    } else if (fate < rates.flash_failure_percent + rates.vanish_percent) {
      plan.fate = BoxFate::vanishes;
    }
    plans.push_back(plan);
  }
  return plans;
}

void write_truth_csv(std::ostream& out, std::span<const BoxSession> boxes,
                     const BoxAddresses& addresses) {
  out << kTruthHeader;
  std::string csv;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    // The one string is emptied and reused, so its buffer serves all the rows.
    csv.clear();
    const BoxSession& box = boxes[i];
    const BoxIdentitySpec& identity = box.identity();
    const std::optional<uint16_t> after = version_after(box);
    // A box took its image when its download began, which ended it.
    const FleetImage* image = box.download_ended_at() ? box.image() : nullptr;
    // Addresses are looked up by position, so the boxes must come in the order in which the
    // addresses were assigned.
    const std::optional<uint32_t> address = addresses.of(i);
    // The fields must follow the order of kTruthHeader. The temporary strings behind the c_str()
    // calls live until the end of this statement, which is long enough for the formatting.
    append_text(
        csv, "%s,0x%x,0x%04x,%s,%s,%u,%s,%s,%s,%s,%s,%s\n",
        address ? dotted_address(*address).c_str() : "",
        identity.hardware, identity.software_type, version_text(identity.version).c_str(),
        after ? version_text(*after).c_str() : "", identity.kind, outcome_label(box.outcome()),
        seconds_since(box, box.keyed_in_at()).c_str(),
        seconds_since(box, box.download_ended_at()).c_str(),
        seconds_since(box, box.came_back_at()).c_str(), csv_field(box.name()).c_str(),
        image ? csv_field(image->file_name).c_str() : "");
    out << csv;
  }
}

// A box still running has not fallen short, so its failure reason is left out of the tally.
bool fell_short(const BoxSession& box) { return box.finished() && !is_planned(box.outcome()); }

bool RolloutSummary::as_planned() const {
  int planned = 0;
  for (const auto& [outcome, count] : outcomes) {
    if (is_planned(outcome)) planned += count;
  }
  // Comparing with the number of boxes makes any box without a planned outcome spoil the result. A
  // rollout of no boxes counts as planned.
  return planned == boxes;
}

RolloutSummary summarize_rollout(std::span<const BoxSession> boxes, const Fleet& fleet,
                                 double seconds) {
  RolloutSummary summary;
  summary.boxes = static_cast<int>(boxes.size());
  summary.seconds = seconds;
  for (const BoxSession& box : boxes) {
    // The outcome is tallied for each box, finished or not, so the counts add up to the number of
    // boxes.
    ++summary.outcomes[box.outcome()];
    if (fell_short(box)) ++summary.failures[box.outcome()][box.failure()];
  }
  const BoxCounters& counters = fleet.counters();
  summary.downloads = counters.downloads_completed;
  summary.requests = counters.requests;
  summary.retries = counters.retries;
  summary.needless_retries = counters.needless_retries;
  summary.corrupt_replies = counters.corrupt_replies;
  summary.duplicate_replies = counters.duplicate_replies;
  summary.stray_replies = counters.stray_replies;
  summary.p50_us = fleet.round_trips().percentile(0.50);
  summary.p99_us = fleet.round_trips().percentile(0.99);
  return summary;
}

std::string rollout_summary_text(const RolloutSummary& s) {
  const auto count = [](uint64_t value) { return static_cast<unsigned long long>(value); };
  // Looks the outcome up without inserting it; one that no box reached counts as 0.
  const auto outcome_count = [&s](Outcome outcome) {
    const auto found = s.outcomes.find(outcome);
    return found == s.outcomes.end() ? 0 : found->second;
  };
  std::string text = format_text("boxes                 %d\n", s.boxes);
  // The script line grows alongside the text for people and is appended at the end, which keeps it
  // last.
  std::string script = format_text("rollout boxes=%d", s.boxes);
  for (const auto& [outcome, label, planned] : kOutcomeLabels) {
    append_text(text, "%-21s %d\n", label, outcome_count(outcome));
    // Written for zero counts too, so scripts find the same keys after every run.
    append_text(script, " %s=%d", key_of(outcome).c_str(), outcome_count(outcome));
    // Reasons go under their outcome in the text for people and are not part of the script line.
    const auto reasons = s.failures.find(outcome);
    if (reasons == s.failures.end()) continue;
    for (const auto& [failure, failed] : reasons->second) {
      append_text(text, "  %s: %d\n", failure_label(failure), failed);
    }
  }
  if (const int unfinished = outcome_count(Outcome::unfinished); unfinished > 0) {
    append_text(text, "unfinished            %d\n", unfinished);
  }
  append_text(text, "downloads done        %d\n", s.downloads);
  append_text(text, "requests              %llu\n", count(s.requests));
  append_text(text, "retries               %llu\n", count(s.retries));
  append_text(text, "needless retries      %llu\n", count(s.needless_retries));
  append_text(text, "seconds               %.3f\n", s.seconds);
  append_text(text, "round trip p50        %u us\n", s.p50_us);
  append_text(text, "round trip p99        %u us\n", s.p99_us);
  append_text(text, "duplicate replies     %llu\n", count(s.duplicate_replies));
  append_text(text, "corrupt replies       %llu\n", count(s.corrupt_replies));
  append_text(text, "stray replies         %llu\n", count(s.stray_replies));
  // Starts with a space because it continues the line begun above, and its newline ends that line.
  append_text(script,
              " downloads=%d requests=%llu retries=%llu needless_retries=%llu corrupt_replies=%llu "
              "duplicate_replies=%llu stray_replies=%llu p50_us=%u p99_us=%u seconds=%.3f\n",
              s.downloads, count(s.requests), count(s.retries), count(s.needless_retries),
              count(s.corrupt_replies), count(s.duplicate_replies), count(s.stray_replies),
              s.p50_us, s.p99_us, s.seconds);
  return text + script;
}

}  // namespace velmorin::tools
