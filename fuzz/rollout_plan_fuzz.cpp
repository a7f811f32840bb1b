// Any bytes as a rollout plan's text. A plan that parses holds only bounded, well-formed values,
// and written again in a plain form (each image on its own line number) parses to the same
// plan; a text that does not parse is refused on one of its own lines, with a short printable
// reason. Line ends of CR LF read as LF do.
#include <algorithm>
#include <string>
#include <string_view>
#include <variant>

#include "common/bytes.h"
#include "common/calendar.h"
#include "fuzz_check.h"
#include "protocol/protocol.h"
#include "protocol/rollout_plan.h"
#include "table/upgrade_table.h"

namespace {

using velmorin::fuzzing::require;
using namespace velmorin;

// Zero is never sound. A percentage ends at 100 and a plain count at 1000000, so 100% passes and
// 101% does not, while a count of 101 does.
bool is_sound_amount(const Amount& amount) {
  return amount.value >= 1 && amount.value <= (amount.percent ? 100 : 1000000);
}

// From no time at all up to 365 days, which is 31536000 seconds, both ends included.
bool is_sound_duration(int64_t seconds) { return seconds >= 0 && seconds <= 365 * 86400; }

// Blanks are excluded because plain_text separates names with them: a name holding one would read
// back as two. The cast to unsigned char matters where char is signed, as bytes from 0x80 up would
// otherwise be negative and fail the comparison, though they are allowed.
bool is_sound_name(std::string_view name) {
  const auto is_plain = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte != 0x7f && c != '#';
  };
  return !name.empty() && name.size() <= kMaxBoxName && name != kWildcardName &&
         std::all_of(name.begin(), name.end(), is_plain);
}

void check_values(const RolloutPlan& plan) {
  require(!plan.images.empty());
  int previous_line = 0;
  for (const ImagePlan& image : plan.images) {
    // Starting from 0, this demands line numbers of at least 1 that strictly rise. plain_text
    // depends on it, since it can add blank lines to reach an image's line but cannot go back.
    require(image.line > previous_line);
    previous_line = image.line;
    for (const Wave& wave : image.waves) {
      const bool listed = !wave.names.empty() || !wave.ranges.empty();
      // A wave either lists names or ranges or has a size: having both fails, and so does having
      // neither.
      require(listed != wave.size.has_value());
      require(!wave.size || is_sound_amount(*wave.size));
      require(std::all_of(wave.names.begin(), wave.names.end(), is_sound_name));
      for (const AddressRange& range : wave.ranges) {
        require(range.prefix_bits >= 0 && range.prefix_bits <= 32 && range.contains(range.address));
        // No bits past the prefix: the range's last address is the first with them all set.
        const uint32_t host_bits =
            range.prefix_bits == 0 ? 0xffffffffu : (uint32_t{1} << (32 - range.prefix_bits)) - 1;
        require((range.address & host_bits) == 0 && range.contains(range.address | host_bits));
      }
    }
    require(is_sound_amount(image.open_upgraded) && is_sound_duration(image.open_after_seconds));
    require(!image.halt_failed || is_sound_amount(*image.halt_failed));
    require(!image.halt_missing || is_sound_amount(*image.halt_missing));
    // Checked even without halt_missing, so the value a plan holds by default must also be within
    // bounds.
    require(image.missing_within_seconds >= 1 && is_sound_duration(image.missing_within_seconds));
  }
}

std::string amount_text(const Amount& amount) {
  return std::to_string(amount.value) + (amount.percent ? "%" : "");
}

std::string range_text(const AddressRange& range) {
  std::string text = dotted_address(range.address);
  if (range.prefix_bits != 32) text += "/" + std::to_string(range.prefix_bits);
  return text;
}

// The plan in its plain form: one statement a line, defaults left out, and blank lines so that
// each image statement stands on the line it came from.
std::string plain_text(const RolloutPlan& plan) {
  std::string text;
  int line = 0;
  const auto put = [&](const std::string& statement) {
    text += statement + "\n";
    ++line;
  };
  for (const ImagePlan& image : plan.images) {
    while (line + 1 < image.line) put("");
    put("image " + plan_image_name(image.image));
    for (const Wave& wave : image.waves) {
      std::string statement = "wave";
      // Names go before ranges whatever their order in the source text. They are held in separate
      // lists, so this order does not affect the comparison of plans.
      for (const std::string& name : wave.names) statement += " " + name;
      for (const AddressRange& range : wave.ranges) statement += " " + range_text(range);
      if (wave.size) statement += " " + amount_text(*wave.size);
      put(statement);
    }
    // The statement is left out only when both values are the defaults, which tests that the
    // parser fills in the same ones. If either differs, both are written.
    if (image.open_upgraded != Amount{100, true} || image.open_after_seconds != 0) {
      put("open upgraded=" + amount_text(image.open_upgraded) +
          " after=" + std::to_string(image.open_after_seconds) + "s");
    }
    if (image.halt_failed || image.halt_missing) {
      std::string statement = "halt";
      if (image.halt_failed) statement += " failed=" + amount_text(*image.halt_failed);
      // The time limit is written only together with the missing limit, so without the latter the
      // second parse has to arrive at the same missing_within_seconds by itself.
      if (image.halt_missing) {
        statement += " missing=" + amount_text(*image.halt_missing) +
                     " within=" + std::to_string(image.missing_within_seconds) + "s";
      }
      put(statement);
    }
    if (image.resume_before) {
      // clock_text puts a blank between date and time, which would split the value in two; a T in
      // its place keeps it one word.
      std::string time = clock_text(*image.resume_before);
      std::replace(time.begin(), time.end(), ' ', 'T');
      put("resume " + time);
    }
  }
  return text;
}

// An unterminated last line counts too: "a\nb" has two lines, "a\n" has one and an empty text has
// none.
int line_count(std::string_view text) {
  const auto ends = std::count(text.begin(), text.end(), '\n');
  return static_cast<int>(ends) + (text.empty() || text.back() == '\n' ? 0 : 1);
}

bool same_outcome(const std::variant<RolloutPlan, PlanError>& a,
                  const std::variant<RolloutPlan, PlanError>& b) {
  // Comparing the alternatives first means that the std::get calls on `b` below cannot throw.
  if (a.index() != b.index()) return false;
  if (const auto* plan = std::get_if<RolloutPlan>(&a)) return *plan == std::get<RolloutPlan>(b);
  const auto& error = std::get<PlanError>(a);
  const auto& other = std::get<PlanError>(b);
  return error.line == other.line && error.reason == other.reason;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_rollout_plan(text);
  if (const auto* error = std::get_if<PlanError>(&parsed)) {
    require(error->line >= 1 && error->line <= std::max(line_count(text), 1));
    require(!error->reason.empty() && error->reason.size() <= 200);
    // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above
    // 0x7e.
    require(std::all_of(error->reason.begin(), error->reason.end(),
                        [](char c) { return c >= 0x20 && c < 0x7f; }));
  } else {
    const RolloutPlan& plan = std::get<RolloutPlan>(parsed);
    check_values(plan);
    const auto again = parse_rollout_plan(plain_text(plan));
    require(std::holds_alternative<RolloutPlan>(again) && std::get<RolloutPlan>(again) == plan);
  }

  // A text that already has a carriage return is skipped, because turning its LF into CR LF could
  // make CR CR LF, which is not the same text with other line ends.
  if (text.find('\r') == std::string_view::npos) {
    std::string crlf;
    for (const char c : text)
      crlf += c == '\n' ? std::string_view("\r\n") : std::string_view(&c, 1);
    require(same_outcome(parse_rollout_plan(crlf), parsed));
  }
  return 0;
}
