// The lines the server writes for what it decides under a rollout plan, and their reading back.
// Both live here so that the log reader accepts exactly what the server writes. The image's name
// is the only text in a line that the plan's author chose; it is escaped and quoted, and since
// nothing after it holds a quote, the last quote of a line closes it.
#include <charconv>
#include <utility>

#include "common/calendar.h"
#include "common/text.h"
#include "protocol/rollout_plan.h"

namespace velmorin {
namespace {

constexpr std::string_view kPlanLineHead = " plan: image '";
constexpr std::string_view kNameEnd = "' ";
constexpr std::string_view kWave = "wave ";
constexpr std::string_view kOf = " of ";
constexpr std::string_view kOpened = " opened (upgraded ";
constexpr std::string_view kAfter = ", after ";
constexpr std::string_view kHaltedFailed = "halted (failed ";
constexpr std::string_view kHaltedMissing = "halted (missing ";
constexpr std::string_view kDownloads = " downloads";
constexpr std::string_view kWithin = " within ";
constexpr std::string_view kLimit = ", limit ";
constexpr std::string_view kResumed = "resumed (halted before ";
constexpr std::string_view kInForceWave = "in force (wave ";
constexpr std::string_view kOpen = " open)";
constexpr std::string_view kInForceHalted = "in force (halted)";

std::string amount_text(const Amount& amount) {
  return std::to_string(amount.value) + (amount.percent ? "%" : "");
}

// Takes `word` off the front of `text`; false when `text` does not start with it.
bool take(std::string_view& text, std::string_view word) {
  if (!text.starts_with(word)) return false;
  text.remove_prefix(word.size());
  return true;
}

// Takes a count as std::to_string writes one that is not negative (no sign, no leading zero)
// off the front of `text`.
bool take_count(std::string_view& text, int64_t& value) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || (digits > 1 && text[0] == '0')) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + digits, value);
  if (error != std::errc{}) return false;
  text.remove_prefix(digits);
  return true;
}

// "3" or "5%": a count, or a share of at most 100 percent.
bool take_amount(std::string_view& text, Amount& amount) {
  if (!take_count(text, amount.value)) return false;
  amount.percent = take(text, "%");
  return !amount.percent || amount.value <= 100;
}

// "1800s"
bool take_seconds(std::string_view& text, int64_t& seconds) {
  return take_count(text, seconds) && take(text, "s");
}

// "2 of 3" as a wave and the waves there are: the wave counts from 1 and is one of them.
bool take_wave(std::string_view& text, PlanDecision& decision) {
  return take_count(text, decision.wave) && take(text, kOf) && take_count(text, decision.waves) &&
         decision.wave >= 1 && decision.wave <= decision.waves;
}

// What follows the image's name, as plan_decision_line writes it.
bool parse_decision(std::string_view text, PlanDecision& decision) {
  if (take(text, kWave)) {
    decision.kind = PlanDecisionKind::wave_opened;
    return take_wave(text, decision) && take(text, kOpened) && take_count(text, decision.count) &&
           take(text, kOf) && take_count(text, decision.of) && take(text, kAfter) &&
           take_seconds(text, decision.seconds) && text == ")";
  }
  if (take(text, kHaltedFailed)) {
    decision.kind = PlanDecisionKind::halted_failed;
    return take_count(text, decision.count) && take(text, kOf) && take_count(text, decision.of) &&
           take(text, kDownloads) && take(text, kLimit) && take_amount(text, decision.limit) &&
           text == ")";
  }
  if (take(text, kHaltedMissing)) {
    decision.kind = PlanDecisionKind::halted_missing;
    return take_count(text, decision.count) && take(text, kOf) && take_count(text, decision.of) &&
           take(text, kDownloads) && take(text, kWithin) && take_seconds(text, decision.seconds) &&
           take(text, kLimit) && take_amount(text, decision.limit) && text == ")";
  }
  if (take(text, kResumed)) {
    decision.kind = PlanDecisionKind::resumed;
    if (!text.ends_with(')')) return false;
    const std::string_view time = text.substr(0, text.size() - 1);
    // parse_since also reads shorter forms; only clock_text's is written here.
    const auto before = parse_since(time);
    if (!before || clock_text(*before) != time) return false;
    decision.before = *before;
    return true;
  }
  if (text == kInForceHalted) {
    decision.kind = PlanDecisionKind::in_force;
    decision.halted = true;
    return true;
  }
  if (take(text, kInForceWave)) {
    decision.kind = PlanDecisionKind::in_force;
    return take_wave(text, decision) && text == kOpen;
  }
  return false;
}

}  // namespace

std::string plan_decision_line(std::string_view stamp, const PlanDecision& decision) {
  std::string line(stamp);
  line += kPlanLineHead;
  line += escaped_text(decision.image);
  line += kNameEnd;
  const auto wave_of = [&] {
    return std::to_string(decision.wave) + std::string(kOf) + std::to_string(decision.waves);
  };
  const auto count_of = [&] {
    return std::to_string(decision.count) + std::string(kOf) + std::to_string(decision.of);
  };
  switch (decision.kind) {
    case PlanDecisionKind::wave_opened:
      line += std::string(kWave) + wave_of() + std::string(kOpened) + count_of() +
              std::string(kAfter) + std::to_string(decision.seconds) + "s)";
      break;
    case PlanDecisionKind::halted_failed:
      line += std::string(kHaltedFailed) + count_of() + std::string(kDownloads) +
              std::string(kLimit) + amount_text(decision.limit) + ")";
      break;
    case PlanDecisionKind::halted_missing:
      line += std::string(kHaltedMissing) + count_of() + std::string(kDownloads) +
              std::string(kWithin) + std::to_string(decision.seconds) + "s" + std::string(kLimit) +
              amount_text(decision.limit) + ")";
      break;
    case PlanDecisionKind::resumed:
      line += std::string(kResumed) + clock_text(decision.before) + ")";
      break;
    case PlanDecisionKind::in_force:
      line += decision.halted ? std::string(kInForceHalted)
                              : std::string(kInForceWave) + wave_of() + std::string(kOpen);
      break;
  }
  line += '\n';
  return line;
}

std::optional<TimedPlanDecision> parse_plan_decision_line(std::string_view line) {
  TimedPlanDecision timed;
  std::string_view rest;
  if (line.starts_with(kUnknownTime) &&
      line.substr(kUnknownTime.size()).starts_with(kPlanLineHead)) {
    rest = line.substr(kUnknownTime.size() + kPlanLineHead.size());
  } else if (line.size() > kTimeStampBytes &&
             line.substr(kTimeStampBytes).starts_with(kPlanLineHead)) {
    timed.time = parse_time_stamp(line.substr(0, kTimeStampBytes));
    if (!timed.time) return std::nullopt;
    rest = line.substr(kTimeStampBytes + kPlanLineHead.size());
  } else {
    return std::nullopt;
  }
  const std::size_t name_end = rest.rfind(kNameEnd);
  if (name_end == std::string_view::npos) return std::nullopt;
  auto image = unescaped_text(rest.substr(0, name_end));
  if (!image || !parse_decision(rest.substr(name_end + kNameEnd.size()), timed.decision)) {
    return std::nullopt;
  }
  timed.decision.image = std::move(*image);
  return timed;
}

}  // namespace velmorin
