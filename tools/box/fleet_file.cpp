/*
 * Turns the text of a fleet into groups of boxes, or into one line of error that says what stopped
 * it. parse_fleet() cuts the text into lines, drops comments and keeps the running total of boxes;
 * words_of() splits a line, and group_of() checks its words and fills one group. The words are
 * views into the caller's text, so nothing is copied until a group stores its name. The first bad
 * line ends the parse, and no groups are returned then.
 */
#include "tools/box/fleet_file.h"

#include <array>

#include "common/text.h"
#include "protocol/protocol.h"
#include "tools/box/box_session.h"
#include "tools/common/arguments.h"

namespace velmorin::tools {
namespace {

// The most bytes of an offending word an error quotes: enough to find it, while a word of a
// megabyte still makes a one-line error.
constexpr std::size_t kQuotedWordBytes = 40;

// `word` made safe to print, cut to its first kQuotedWordBytes bytes with "..." after when
// longer.
std::string quoted_piece(std::string_view word) {
  if (word.size() <= kQuotedWordBytes) return escaped_text(word);
  // The cut comes before the escaping, so no escape is split, though the printed piece may be
  // longer than kQuotedWordBytes.
  return escaped_text(word.substr(0, kQuotedWordBytes)) + "...";
}

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while ((at = line.find_first_not_of(" \t\r", at)) != std::string_view::npos) {
    // The last word of a line has no blank after it: find_first_of() gives npos, and min() turns
    // that into the line's end. Counting \r as a blank keeps it out of the last word when lines
    // end in \r\n.
    const std::size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

// One group from the words of a line; nothing, with the reason in `error`, when they give none.
std::optional<FleetGroup> group_of(const std::vector<std::string_view>& words,
                                   std::size_t most_boxes, std::string& error) {
  FleetGroup group;
  // This bounds one group only; parse_fleet() checks the sum of all groups.
  const auto count = parse_unsigned(words.front(), most_boxes);
  if (!count || *count == 0) {
    error = format_text("the count \"%s\" is not a number of boxes from 1 to %zu",
                        quoted_piece(words.front()).c_str(), most_boxes);
    return std::nullopt;
  }
  group.boxes = static_cast<std::size_t>(*count);

  struct Field {
    std::string_view key;
    std::string_view wanted;  // what the value must be, for the error
    bool required;
    bool seen = false;
  };
  // The table below holds only a view of this string, so it must be a named local that outlives
  // the table.
  const std::string name_wanted =
      format_text("a name without spaces of at most %zu characters", kMaxBoxName);
  // The order matters: the check after the loop finds name and serial as entries 4 and 5.
  std::array<Field, 6> fields{{
      {"hardware", "a number of at most 32 bits, e.g. 0x201", true},
      {"type", "a number of at most 16 bits, e.g. 0x1000", true},
      {"version", "MAJOR.MINOR, e.g. 2.2, or a word of at most 16 bits, e.g. 0x0202", true},
      {"kind", "a number of at most 32 bits, 0 for code", false},
      {"name", name_wanted, false},
      {"serial", "a prefix without spaces", false},
  }};
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view word = words[i];
    // Only the first = splits the word, so name=A=B gives the value A=B. A word without = becomes
    // the key as a whole, and is refused below even when it matches a field.
    const std::size_t equals = word.find('=');
    const std::string_view key = word.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view{} : word.substr(equals + 1);
    Field* field = nullptr;
    for (Field& candidate : fields) {
      if (candidate.key == key) field = &candidate;
    }
    if (field == nullptr || equals == std::string_view::npos) {
      error = format_text(
          "unknown field \"%s\" (the fields are hardware=, type=, version=, kind=, name= and "
          "serial=)",
          quoted_piece(word).c_str());
      return std::nullopt;
    }
    if (field->seen) {
      error = format_text("%s= is given twice", std::string(key).c_str());
      return std::nullopt;
    }
    field->seen = true;
    // Only name= and serial= keep this result; the number and version branches replace it with
    // what their parser says.
    bool valid = !value.empty();
    if (key == "hardware") {
      const auto number = parse_unsigned(value, 0xffffffff);
      valid = number.has_value();
      // The 0 stored for a value that does not parse never gets out, since the group is dropped at
      // the check below.
      group.identity.hardware = static_cast<uint32_t>(number.value_or(0));
    } else if (key == "type") {
      const auto number = parse_unsigned(value, 0xffff);
      valid = number.has_value();
      group.identity.software_type = static_cast<uint16_t>(number.value_or(0));
    } else if (key == "version") {
      const auto version = parse_version(value);
      valid = version.has_value();
      group.identity.version = version.value_or(0);
    } else if (key == "kind") {
      const auto number = parse_unsigned(value, 0xffffffff);
      valid = number.has_value();
      group.kind = static_cast<uint32_t>(number.value_or(0));
    } else {
      // The server keeps names of at most kMaxBoxName characters and cuts longer ones.
      valid = valid && value.size() <= kMaxBoxName;
      // Both keys write the same two members, so the later one would win; a line that gives both
      // is refused after the loop, once every field has been seen.
      group.name = value;
      group.numbered = key == "serial";
    }
    if (!valid) {
      error =
          format_text("%s=%s: %s needs %s", std::string(key).c_str(), quoted_piece(value).c_str(),
                      std::string(key).c_str(), std::string(field->wanted).c_str());
      return std::nullopt;
    }
  }
  for (const Field& field : fields) {
    if (field.required && !field.seen) {
      error = format_text("%s= is missing", std::string(field.key).c_str());
      return std::nullopt;
    }
  }
  if (fields[4].seen && fields[5].seen) {
    error = "name= gives the group one name and serial= one name a box: give one of them";
    return std::nullopt;
  }
  NameRule names{0, group.boxes, group.name, group.numbered};
  // The last box stands for the whole group, as its number is the highest. With serial=SN and 150
  // boxes the name tested is SN150, five characters where the prefix alone had two.
  if (name_too_long(names.name_of(group.boxes - 1))) {
    error = group.numbered
                ? format_text(
                      "serial=: the names with their numbers are longer than the %zu "
                      "characters the server keeps",
                      kMaxBoxName)
                : format_text("name=: the name is longer than the %zu characters the server keeps",
                              kMaxBoxName);
    return std::nullopt;
  }
  return group;
}

}  // namespace

bool name_too_long(std::string_view text) { return first_token(text).size() > kMaxBoxName; }

std::optional<std::vector<FleetGroup>> parse_fleet(std::string_view text, std::size_t most_boxes,
                                                   std::string& error) {
  std::vector<FleetGroup> groups;
  std::size_t boxes = 0;
  int line_number = 0;
  while (!text.empty()) {
    ++line_number;
    // The last line may lack a newline: find() then gives npos and the line runs to the end of the
    // text. The min() in remove_prefix() likewise keeps the step over the newline from passing the
    // end.
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    // The cut is made before the words are split, so a # inside a value also starts a comment:
    // name=A#1 is read as name=A.
    line = line.substr(0, line.find('#'));
    const std::vector<std::string_view> words = words_of(line);
    if (words.empty()) continue;
    std::string reason;
    const std::optional<FleetGroup> group = group_of(words, most_boxes, reason);
    if (!group) {
      error = format_text("line %d: %s", line_number, reason.c_str());
      return std::nullopt;
    }
    boxes += group->boxes;
    // With most_boxes at 1000, groups of 800 and 150 pass at 950, and a third of 51 is refused at
    // 1001.
    if (boxes > most_boxes) {
      error = format_text("line %d: the fleet grows to %zu boxes, more than the %zu one run holds",
                          line_number, boxes, most_boxes);
      return std::nullopt;
    }
    groups.push_back(*group);
  }
  if (groups.empty()) {
    error =
        "it names no boxes: each line gives a count and the boxes' hardware=, type= and "
        "version=";
    return std::nullopt;
  }
  return groups;
}

}  // namespace velmorin::tools
