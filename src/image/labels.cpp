// Labels of image kinds and image headers, as shown in the console and the log.
#include <charconv>
#include <string_view>

#include "common/any_value.h"
#include "common/text.h"
#include "image/image.h"

namespace velmorin {
namespace {

// A software type and the text it adds to a label. The word brings the "v" that precedes the
// version, so nothing is put between the two.
struct TypeWord {
  uint16_t software_type;
  std::string_view word;
};

// `types` only views one of the constant arrays below, which last as long as the program. `model`
// carries its own closing dot.
struct KnownModel {
  uint32_t hardware;
  std::string_view model;
  std::span<const TypeWord> types;
};

constexpr TypeWord kCorvanaTypes[] = {
    {0x1000, "h323.v"}, {0x2000, "trel.v"}, {0x3000, "sip.v"}, {0x9000, "garu.v"}};
constexpr TypeWord kCorvinoTypes[] = {{0x400, "belvo.v"}, {0x100, "h323.v"}};
constexpr TypeWord kPimTypes[] = {{0x400, "v"}};
constexpr TypeWord kDesselTypes[] = {{0, "j.v"}, {1, "jn.v"}, {2, "h323.v"}, {9, "garu.v"}};

constexpr KnownModel kKnownModels[] = {
    {0x201, "corvana.", kCorvanaTypes},
    {0x301, "corvino.", kCorvinoTypes},
    {0x501, "pim.", kPimTypes},
    {0x40101, "dessel.", kDesselTypes},
};

// The leading tab belongs to the note. parse_label_version strips exactly this text, so labels
// written with an earlier wording would no longer be read.
constexpr std::string_view kAnyNote = "\t(use 57123# for uploaded version)";
constexpr std::string_view kAnyVersion = "any";

constexpr std::string_view kCodeLabel = "code";
constexpr std::string_view kLanguageLabel = "language";
constexpr uint32_t kLanguageOffset = 50;  // "language n" is option n + 50

// Subtracts as unsigned because signed overflow is undefined: option 101 gives 51, and the lowest
// int32_t wraps to 2147483598.
int32_t language_number(int32_t option_number) {
  return static_cast<int32_t>(static_cast<uint32_t>(option_number) - kLanguageOffset);
}

// The number 0 to 255 that ends `text` as %u writes it (one to three digits, no leading zero),
// and where it starts.
struct TrailingByte {
  unsigned value;
  std::size_t start;
};
// Works backwards from the end of the text. For "corvana.h323.v2.14" it returns value 14 and start
// 16, which lets the caller look at the dot before it.
std::optional<TrailingByte> trailing_byte(std::string_view text) {
  std::size_t start = text.size();
  // Stops after three digits, enough for 255; a fourth one sets `longer` below, so "1234" is
  // refused instead of being read as 234.
  while (start > 0 && text.size() - start < 3 && text[start - 1] >= '0' && text[start - 1] <= '9') {
    --start;
  }
  const std::string_view digits = text.substr(start);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  const bool longer = start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9';
  // Refuses what %u would not write for a byte: no digits, "256", or "07"; a single "0" passes.
  if (digits.empty() || longer || error != std::errc{} || value > 0xff ||
      (digits.size() > 1 && digits.front() == '0')) {
    return std::nullopt;
  }
  return TrailingByte{value, start};
}

}  // namespace

std::string kind_label(int32_t option_number) {
  if (option_number == kCodeOptionNumber) return std::string(kCodeLabel);
  return std::string(kLanguageLabel) + ' ' + std::to_string(language_number(option_number));
}

std::optional<int32_t> parse_kind_label(std::string_view label) {
  if (label == kCodeLabel) return kCodeOptionNumber;
  // The size test comes before the index, so "language" alone is refused without reading past its
  // end.
  if (!label.starts_with(kLanguageLabel) || label.size() <= kLanguageLabel.size() ||
      label[kLanguageLabel.size()] != ' ') {
    return std::nullopt;
  }
  // The number as %d writes it: no plus sign, no leading zero, no "-0".
  const std::string_view number = label.substr(kLanguageLabel.size() + 1);
  // Without the sign, so that the leading zero test also catches "-0" and "-7" written as "-07".
  const std::string_view digits = number.starts_with('-') ? number.substr(1) : number;
  int32_t language = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), language);
  // from_chars stops at the first character it cannot use, so the end must be reached too: "51x"
  // is refused. It takes no plus sign itself.
  if (error != std::errc{} || end != number.data() + number.size() || digits.empty() ||
      (digits.front() == '0' && number != "0")) {
    return std::nullopt;
  }
  // The inverse of language_number, wrapping the same way: 51 gives 101, and 2147483598 gives the
  // lowest int32_t again.
  const auto option = static_cast<int32_t>(static_cast<uint32_t>(language) + kLanguageOffset);
  // "language 50" would be option 100, which is labelled "code".
  if (option == kCodeOptionNumber) return std::nullopt;
  return option;
}

std::string kind_token(int32_t option_number) {
  if (option_number == kCodeOptionNumber) return std::string(kCodeLabel);
  return std::string(kLanguageLabel) + std::to_string(language_number(option_number));
}

// Joins model, type word, version and note from left to right: 0x201, 0x1000 and 0x020e give
// "corvana.h323.v2.14".
std::string image_label(uint32_t hardware, uint16_t software_type, uint16_t version) {
  std::string label;
  bool note = false;
  const KnownModel* model = nullptr;
  for (const KnownModel& known : kKnownModels) {
    if (known.hardware == hardware) model = &known;
  }
  if (model == nullptr) {
    // The version follows the parenthesis directly, as in "ata(0x0999,0x0001)2.14";
    // parse_label_version relies on no digit standing before it.
    label = format_text("ata(0x%04x,0x%04x)", hardware, software_type);
  } else {
    label = model->model;
    if (software_type == kAnyValue) {
      label += "anyv";
      note = true;
    } else {
      // Used when the model's table does not list the type. The closing dot keeps the type's
      // digits apart from the major version: "corvana.0x1234.2.14".
      std::string word = format_text("0x%04x.", software_type);
      for (const TypeWord& type : model->types) {
        if (type.software_type == software_type) word = type.word;
      }
      label += word;
    }
  }
  // The flag is shared with the type above, so the note is added once even when both are
  // kAnyValue.
  if (version == kAnyValue) note = true;
  label += label_version_text(version);
  if (note) label += kAnyNote;
  return label;
}

std::string label_version_text(uint16_t version) {
  return version == kAnyValue ? std::string(kAnyVersion) : version_text(version);
}

std::optional<uint16_t> parse_label_version(std::string_view label) {
  // The note goes first, since it would hide the version at the end of the label.
  if (label.ends_with(kAnyNote)) label.remove_suffix(kAnyNote.size());
  if (label.ends_with(kAnyVersion)) return kAnyValue;
  // "<major>.<minor>" after the model and type parts, which end in a letter, a dot or a
  // parenthesis, never in a digit.
  const auto minor = trailing_byte(label);
  // The start is tested before the index, because a label of digits alone has no character before
  // them.
  if (!minor || minor->start == 0 || label[minor->start - 1] != '.') return std::nullopt;
  // Reads the text before the dot: "corvana.h323.v2" ends in 2.
  const auto major = trailing_byte(label.substr(0, minor->start - 1));
  if (!major) return std::nullopt;
  // Both parts are at most 255, so they fit their bytes: 2 and 14 give 0x020e.
  return static_cast<uint16_t>(major->value << 8 | minor->value);
}

}  // namespace velmorin
