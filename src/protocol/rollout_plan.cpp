// A rollout plan's text read into a RolloutPlan, one line at a time, and the name a plan gives
// each image. Pure: nothing here touches a file or a clock.
#include "protocol/rollout_plan.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>
#include <map>
#include <span>

#include "common/bytes.h"
#include "common/calendar.h"
#include "common/text.h"
#include "protocol/protocol.h"
#include "table/upgrade_table.h"

namespace velmorin {
namespace {

constexpr std::size_t kMaxPlanLineBytes = 4096;
// The limit is also written out in read_amount's error text, and kMaxCountDigits is its length in
// digits, so the three change together.
constexpr int64_t kMaxCount = 1000000;
constexpr std::size_t kMaxCountDigits = 7;
constexpr int64_t kMaxShare = 100;
// Bounds the number before its unit is applied, so the product in read_duration can neither pass
// 365 days nor overflow.
constexpr int64_t kMaxDurationSeconds = 365 * 86400;
// Words quoted in a reason are cut to this many characters, escapes included, so that a reason
// stays one short line.
constexpr std::size_t kMaxQuotedChars = 48;
constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";

// Shifting a 32-bit value by 32 is undefined in C++, so a prefix of 0 has its own answer, a mask
// that matches everything. A prefix of 24 shifts by 8 and gives 0xffffff00.
uint32_t prefix_mask(int prefix_bits) {
  if (prefix_bits <= 0) return 0;
  if (prefix_bits >= 32) return 0xffffffffu;
  return ~uint32_t{0} << (32 - prefix_bits);
}

// A word of the text as a reason shows it: quoted, escaped, and cut when long.
std::string quoted(std::string_view word) {
  std::string shown;
  for (std::size_t at = 0; at < word.size(); ++at) {
    // Escaping one byte at a time lets the cut fall between escapes, never inside one. The quotes
    // and the dots come on top of the 48 characters.
    const std::string piece = escaped_text(word.substr(at, 1));
    if (shown.size() + piece.size() > kMaxQuotedChars) return "'" + shown + "...'";
    shown += piece;
  }
  return "'" + shown + "'";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_digits(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), is_digit);
}

// The value of a word of decimal digits; nothing when it is above `limit`.
std::optional<int64_t> decimal_value(std::string_view digits, int64_t limit) {
  int64_t value = 0;
  for (const char c : digits) {
    value = value * 10 + (c - '0');
    // Checked after each digit, so the value never grows past ten times the limit plus 9 and a
    // word of any length cannot overflow. The characters must already be known to be digits:
    // callers ask is_digits first, and an empty word would come out as 0.
    if (value > limit) return std::nullopt;
  }
  return value;
}

// The digit limit keeps the shifts below from losing bits: 8 digits fill the 32-bit result, and
// with 4 the value fits the 16-bit fields read_image casts it to. Either letter case is taken, but
// an "0x" prefix is refused because x is no digit.
std::optional<uint32_t> hex_value(std::string_view word, std::size_t max_digits) {
  if (word.empty() || word.size() > max_digits) return std::nullopt;
  uint32_t value = 0;
  for (const char c : word) {
    uint32_t digit = 0;
    if (is_digit(c)) {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value << 4 | digit;
  }
  return value;
}

// A count ("20") or a share ("5%").
std::optional<Amount> read_amount(std::string_view word, std::string& why) {
  if (word.ends_with('%')) {
    const std::string_view digits = word.substr(0, word.size() - 1);
    // A bare "%" leaves no digits and "0%" gives zero. Both end in the same error as "101%", which
    // decimal_value refuses.
    const auto share = is_digits(digits) ? decimal_value(digits, kMaxShare) : std::nullopt;
    if (!share || *share == 0) {
      why = "a share is 1% to 100%";
      return std::nullopt;
    }
    return Amount{*share, true};
  }
  if (!is_digits(word)) {
    why = quoted(word) + " is not a count or a share";
    return std::nullopt;
  }
  const auto count = decimal_value(word, kMaxCount);
  if (!count || *count == 0) {
    why = "a count is 1 to 1000000";
    return std::nullopt;
  }
  return Amount{*count, false};
}

std::optional<int64_t> read_duration(std::string_view word, std::string& why) {
  static constexpr std::array<std::pair<char, int64_t>, 4> kUnits{
      {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}}};
  const auto unit = std::find_if(kUnits.begin(), kUnits.end(), [word](const auto& u) {
    // The test for an empty word must come first, since back() on an empty view is undefined. With
    // an empty word no unit is found and the error below is given.
    return !word.empty() && word.back() == u.first;
  });
  const std::string_view digits = word.substr(0, word.empty() ? 0 : word.size() - 1);
  if (unit == kUnits.end() || !is_digits(digits)) {
    why = quoted(word) + " is not a duration such as 90s, 30m, 2h or 1d";
    return std::nullopt;
  }
  // The limit is divided by the unit so that the check comes before the multiplication: hours may
  // go up to 31536000 / 3600 = 8760. Zero passes here, and a caller that cannot use it has to
  // refuse it, as read_halt does for within=.
  const auto value = decimal_value(digits, kMaxDurationSeconds / unit->second);
  if (!value) {
    why = "a duration is at most 365d";
    return std::nullopt;
  }
  return *value * unit->second;
}

std::optional<AddressRange> read_range(std::string_view word, std::string& why) {
  const std::size_t slash = word.find('/');
  // Without a slash `slash` is npos, so substr takes the whole word as the address and the prefix
  // stays at 32, a single address.
  const auto address = parse_ipv4(word.substr(0, slash));
  std::optional<int64_t> prefix_bits = 32;
  if (slash != std::string_view::npos) {
    const std::string_view bits = word.substr(slash + 1);
    // At most two digits are taken, so "/024" is refused as well as "/33".
    prefix_bits = is_digits(bits) && bits.size() <= 2 ? decimal_value(bits, 32) : std::nullopt;
  }
  if (!address || !prefix_bits) {
    why = quoted(word) + " is not an address a.b.c.d or a range a.b.c.d/n";
    return std::nullopt;
  }
  const AddressRange range{*address, static_cast<int>(*prefix_bits)};
  // A range like 10.1.0.5/24 is most likely a slip of the prefix or of the address.
  if ((range.address & prefix_mask(range.prefix_bits)) != range.address) {
    why = quoted(word) + " has address bits set past its prefix";
    return std::nullopt;
  }
  return range;
}

enum class WaveWord { count, share, address, name };

// What a word of a `wave` line stands for. A count is written as people write numbers, so an
// eight-digit box name (or one with leading zeros) is never read as a count.
WaveWord wave_word(std::string_view word) {
  // The order of the tests decides: "20%" is a share, "20" a count, "0020" and "12345678" are
  // names. "0" still counts as a count, so that read_amount refuses it instead of it passing for a
  // box name.
  if (word.ends_with('%')) return WaveWord::share;
  if (is_digits(word) && word.size() <= kMaxCountDigits && (word[0] != '0' || word.size() == 1)) {
    return WaveWord::count;
  }
  // Digits with a dot or slash are taken for an address even when malformed, so a slip such as
  // "10.1.0" meets an error in read_range and does not quietly become a box name.
  if (word.find_first_not_of("0123456789./") == std::string_view::npos &&
      word.find_first_of("./") != std::string_view::npos) {
    return WaveWord::address;
  }
  return WaveWord::name;
}

using Words = std::span<const std::string_view>;
using Settings = std::map<std::string_view, std::string_view>;

// The key=value words of a statement, each key one of `keys` and given once.
std::optional<Settings> read_settings(std::string_view statement, Words words,
                                      std::initializer_list<std::string_view> keys,
                                      std::string& why) {
  // Keys and values are views into the line being read, so the map must not outlive the text.
  Settings settings;
  for (const std::string_view word : words) {
    // The first equals sign splits the word, and later ones belong to the value. An empty value
    // such as "after=" passes here and is refused by the reader of that value.
    const std::size_t equals = word.find('=');
    if (equals == 0 || equals == std::string_view::npos) {
      why = "expected key=value, found " + quoted(word);
      return std::nullopt;
    }
    const std::string_view key = word.substr(0, equals);
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      why = "unknown key " + quoted(key) + " in '" + std::string(statement) + "'";
      return std::nullopt;
    }
    // emplace leaves an existing key alone and reports false, which is how a repeated key is
    // noticed.
    if (!settings.emplace(key, word.substr(equals + 1)).second) {
      why = quoted(std::string(key) + "=") + " given twice";
      return std::nullopt;
    }
  }
  return settings;
}

// Reads statements into a plan; remembers what each image section has seen so far.
class PlanReader {
 public:
  // The reason a line is wrong; empty when it is fine.
  std::string read_line(std::string_view line, int line_number);
  bool has_images() const { return !plan_.images.empty(); }
  // Moves the plan out, so the reader is finished with after this call.
  RolloutPlan take_plan() { return std::move(plan_); }

 private:
  std::string read_statement(Words words, int line_number);
  std::string read_image(Words words, int line_number);
  std::string read_wave(Words words, int line_number);
  std::string read_open(Words words);
  std::string read_halt(Words words);
  std::string read_resume(Words words);

  RolloutPlan plan_;
  std::map<std::string, int, std::less<>> image_lines_;  // by plan_image_name
  // Of the section being read:
  std::map<std::string, int, std::less<>> box_lines_;
  // Zero means the statement has not been seen in this section, which works because line numbers
  // start at 1.
  int open_line_ = 0;
  int halt_line_ = 0;
  int resume_line_ = 0;
};

std::string PlanReader::read_line(std::string_view line, int line_number) {
  if (line.size() > kMaxPlanLineBytes) return "a line longer than 4096 bytes";
  // The whole line is checked before the comment is cut off, so a control byte is refused even
  // after a '#'. Bytes of 0x80 and above pass, which lets UTF-8 text through.
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0) return "a NUL byte";
    if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
      return "a control byte " + escaped_text(std::string_view(&c, 1));
    }
  }
  // A '#' starts a comment wherever it stands, even inside a word: "wave a#b" names the box "a".
  // With no '#' the position is npos and the whole line is kept.
  std::string_view rest = line.substr(0, line.find('#'));
  std::vector<std::string_view> words;
  for (std::string_view word = first_token(rest); !word.empty(); word = first_token(rest)) {
    words.push_back(word);
    // The word is a view into `rest`, so the pointer difference is the gap before it. For a word
    // of 4 characters after 2 blanks, 2 + 4 = 6 bytes are dropped. A word copied elsewhere would
    // make this subtraction meaningless.
    rest.remove_prefix(static_cast<std::size_t>(word.data() - rest.data()) + word.size());
  }
  if (words.empty()) return {};
  return read_statement(words, line_number);
}

// Needs at least one word, which read_line ensures by returning early on blank and comment lines.
std::string PlanReader::read_statement(Words words, int line_number) {
  const std::string_view statement = words.front();
  const Words rest = words.subspan(1);
  if (statement == "image") return read_image(rest, line_number);
  if (statement != "wave" && statement != "open" && statement != "halt" && statement != "resume") {
    return "unknown statement " + quoted(statement);
  }
  // The readers of these four statements write to plan_.images.back(), which is undefined on an
  // empty list, so this check has to come before any of them is called.
  if (plan_.images.empty()) return "'" + std::string(statement) + "' before any 'image' line";
  if (statement == "wave") return read_wave(rest, line_number);
  // A reference, so the test and the assignment below act on the field of the statement at hand.
  // `wave` has returned by now, since an image may have many of them.
  int& first_line = statement == "open"   ? open_line_
                    : statement == "halt" ? halt_line_
                                          : resume_line_;
  if (first_line != 0) {
    return "a second '" + std::string(statement) + "' for this image (the first on line " +
           std::to_string(first_line) + ")";
  }
  first_line = line_number;
  if (statement == "open") return read_open(rest);
  if (statement == "halt") return read_halt(rest);
  return read_resume(rest);
}

std::string PlanReader::read_image(Words words, int line_number) {
  ImageMatch match;
  if (words.size() == 1) {
    match.file_name = std::string(words[0]);
  } else {
    // The word count is tested in each line because words[1] and words[2] may not exist. With
    // none, two or more than three words all stay empty and the error below follows.
    const auto hardware = words.size() == 3 ? hex_value(words[0], 8) : std::nullopt;
    const auto type = words.size() == 3 ? hex_value(words[1], 4) : std::nullopt;
    const auto version = words.size() == 3 ? hex_value(words[2], 4) : std::nullopt;
    if (!hardware || !type || !version) {
      return "an image is one file name, or hardware, type and version in hexadecimal";
    }
    match.hardware = *hardware;
    match.software_type = static_cast<uint16_t>(*type);
    match.version = static_cast<uint16_t>(*version);
  }
  std::string name = plan_image_name(match);
  // Comparing the formatted name catches the same numbers written differently: "1 2 3" and
  // "00000001 0002 0003" give one name. This map is kept for the whole plan, unlike the
  // per-section fields reset below.
  const auto [earlier, added] = image_lines_.emplace(name, line_number);
  if (!added) {
    return "image " + quoted(name) + " is planned already on line " +
           std::to_string(earlier->second);
  }
  ImagePlan section;
  section.image = std::move(match);
  section.line = line_number;
  plan_.images.push_back(std::move(section));
  // A box may be listed once under each image, so the names seen start afresh with the section, as
  // do the lines of its single statements.
  box_lines_.clear();
  open_line_ = halt_line_ = resume_line_ = 0;
  return {};
}

std::string PlanReader::read_wave(Words words, int line_number) {
  if (words.empty()) return "a wave needs a count, a share or boxes";
  Wave wave;
  std::string why;
  for (const std::string_view word : words) {
    switch (wave_word(word)) {
      case WaveWord::count:
      case WaveWord::share:
        // Tested for each word, so a count is refused next to boxes whichever comes first. Names
        // and address ranges may share a wave.
        if (words.size() != 1) return "a count or a share stands alone in a wave";
        wave.size = read_amount(word, why);
        if (!wave.size) return why;
        break;
      case WaveWord::address: {
        const auto range = read_range(word, why);
        if (!range) return why;
        wave.ranges.push_back(*range);
        break;
      }
      case WaveWord::name: {
        if (word == kWildcardName) return "the wildcard name 00000000 is not one box";
        if (word.size() > kMaxBoxName) return "a box name is at most 127 characters";
        // Covers all waves of the image, this line included: a name repeated within one `wave`
        // line is refused too, with that same line given as the earlier one.
        const auto [earlier, added] = box_lines_.emplace(word, line_number);
        if (!added) {
          return "box " + quoted(word) + " is in a wave already on line " +
                 std::to_string(earlier->second);
        }
        wave.names.emplace_back(word);
        break;
      }
    }
  }
  // Added only once every word has been accepted. The waves keep the order in which the text lists
  // them.
  plan_.images.back().waves.push_back(std::move(wave));
  return {};
}

std::string PlanReader::read_open(Words words) {
  std::string why;
  const auto settings = read_settings("open", words, {"upgraded", "after"}, why);
  if (!settings) return why;
  if (settings->empty()) return "'open' needs upgraded= or after=";
  ImagePlan& image = plan_.images.back();
  // Both keys may be given together. One left out keeps whatever ImagePlan starts with.
  if (const auto upgraded = settings->find("upgraded"); upgraded != settings->end()) {
    const auto amount = read_amount(upgraded->second, why);
    if (!amount) return why;
    image.open_upgraded = *amount;
  }
  if (const auto after = settings->find("after"); after != settings->end()) {
    const auto seconds = read_duration(after->second, why);
    if (!seconds) return why;
    image.open_after_seconds = *seconds;
  }
  return {};
}

std::string PlanReader::read_halt(Words words) {
  std::string why;
  const auto settings = read_settings("halt", words, {"failed", "missing", "within"}, why);
  if (!settings) return why;
  const auto failed = settings->find("failed");
  const auto missing = settings->find("missing");
  const auto within = settings->find("within");
  if (failed == settings->end() && missing == settings->end()) {
    return "'halt' needs failed= or missing=";
  }
  // Reached only when failed= was given, as in "halt failed=5% within=2d". With within= alone the
  // check above has already answered.
  if (within != settings->end() && missing == settings->end()) {
    return "within= goes with missing=";
  }
  ImagePlan& image = plan_.images.back();
  if (failed != settings->end()) {
    // A refused amount leaves the field empty in the plan, which does no harm because
    // parse_rollout_plan drops the whole plan at the first error.
    image.halt_failed = read_amount(failed->second, why);
    if (!image.halt_failed) return why;
  }
  if (missing != settings->end()) {
    image.halt_missing = read_amount(missing->second, why);
    if (!image.halt_missing) return why;
  }
  if (within != settings->end()) {
    const auto seconds = read_duration(within->second, why);
    if (!seconds) return why;
    // No time at all would count every box as missing the moment its download ends.
    if (*seconds == 0) return "within= is at least 1s";
    image.missing_within_seconds = *seconds;
  }
  return {};
}

std::string PlanReader::read_resume(Words words) {
  // The word count comes first so that words[0] is not read when `resume` stands alone.
  const auto time = words.size() == 1 ? parse_since(words[0]) : std::nullopt;
  if (!time) return "'resume' takes one time such as 2026-12-18T10:00";
  plan_.images.back().resume_before = *time;
  return {};
}

}  // namespace

bool AddressRange::contains(uint32_t candidate) const {
  return ((candidate ^ address) & prefix_mask(prefix_bits)) == 0;
}

std::variant<RolloutPlan, PlanError> parse_rollout_plan(std::string_view text) {
  // Left in place, the mark would stick to the first word and make it an unknown statement.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  PlanReader reader;
  int line_number = 0;
  while (!text.empty()) {
    if (line_number == std::numeric_limits<int>::max())
      return PlanError{line_number, "too many lines"};
    ++line_number;
    // A last line without a newline gives npos, which is cut to the size of the text. The second
    // min below then removes just what is left, as remove_prefix past the end is undefined.
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    // Takes off the one '\r' of a CRLF line end, which read_line would otherwise refuse as a
    // control byte. One elsewhere in the line is still refused.
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string why = reader.read_line(line, line_number);
    // The first wrong line ends the reading, so a caller gets either a complete plan or an error,
    // never part of a plan.
    if (!why.empty()) return PlanError{line_number, std::move(why)};
  }
  // An empty or cut-off file read at a reload must not lift the plan in force.
  if (!reader.has_images()) return PlanError{std::max(line_number, 1), "the plan names no image"};
  return reader.take_plan();
}

std::string plan_image_name(const ImageMatch& image) {
  // A file name, when there is one, is the name as it stands. Otherwise the numbers are padded to
  // fixed widths, so equal images get equal text: hardware 1, type 2 and version 0x1f give
  // "00000001 0002 001f". PlanReader relies on this to find an image planned twice.
  if (!image.file_name.empty()) return image.file_name;
  return format_text("%08x %04x %04x", image.hardware, unsigned{image.software_type},
                     unsigned{image.version});
}

}  // namespace velmorin
