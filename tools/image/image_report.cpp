/*
 * Turns judged images into lines for people or a JSON array, and makes payload bytes. Both forms
 * take the verdict as already decided and compute no sum themselves. An absent header ends the
 * text report after its first line, while in JSON it becomes nulls and the object keeps all its
 * fields.
 */
#include "tools/image/image_report.h"

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace velmorin::tools {
namespace {

// The three ways a read can fail share one word, so only the reason can tell them apart. The
// switch has no default, which lets a compiler warn when a verdict is added; the last return
// covers a value outside the enum.
std::string verdict_word(ImageVerdict verdict) {
  switch (verdict) {
    case ImageVerdict::valid:
      return "valid";
    case ImageVerdict::unopenable:
    case ImageVerdict::no_memory:
    case ImageVerdict::short_read:
      return "unreadable";
    case ImageVerdict::too_short:
      return "too short";
    case ImageVerdict::unknown_magic:
      return "unknown magic";
    case ImageVerdict::sum_mismatch:
      return "sum mismatch";
    case ImageVerdict::too_large:
      return "too large to serve";
  }
  return "unknown";
}

// Each byte taken as the Latin-1 character of that number, written in UTF-8.
std::string latin1_as_utf8(std::string_view text) {
  // The JSON library's dump throws on a string that is not valid UTF-8, so names pass through here
  // first.
  std::string utf8;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      utf8 += c;
    } else {
      // A byte from 0x80 up takes two: 0xe9 gives 0xc0 | 3 = 0xc3, then 0x80 | 0x29 = 0xa9.
      utf8 += static_cast<char>(0xc0 | byte >> 6);
      utf8 += static_cast<char>(0x80 | (byte & 0x3f));
    }
  }
  return utf8;
}

nlohmann::ordered_json image_json(const ImageFile& image) {
  const auto& header = image.header;
  const auto& sums = image.sums;
  // Absent fields are null, so every object has the same fields in the same order.
  const auto when = [](bool present, auto value) {
    // A default-constructed ordered_json is null. The value is computed before the call even when
    // it is not present, so its expression must be valid in both cases.
    return present ? nlohmann::ordered_json(value) : nlohmann::ordered_json();
  };
  // Gives the arguments below a header to read when the optional is empty; `when` then replaces
  // the results with null.
  const ImageHeader shown = header.value_or(ImageHeader{});
  const int32_t option = option_number_of(shown.kind);
  // The library makes an object of a list whose items are all pairs starting with a string, and
  // ordered_json keeps them in this order.
  return {
      {"file", latin1_as_utf8(image.path)},
      {"valid", image.verdict == ImageVerdict::valid},
      {"verdict", verdict_word(image.verdict)},
      {"reason", latin1_as_utf8(image.reason)},
      {"target_name", when(header.has_value(), latin1_as_utf8(shown.target_name))},
      {"kind", when(header.has_value(), shown.kind)},
      {"option_number", when(header.has_value(), option)},
      {"kind_label", when(header.has_value(), kind_label(option))},
      {"hardware", when(header.has_value(), shown.hardware)},
      {"software_type", when(header.has_value(), shown.software_type)},
      {"version", when(header.has_value(), version_text(shown.version))},
      {"image_label", when(header.has_value(), image_label(shown.hardware, shown.software_type,
                                                           shown.version))},
      {"body_size", when(header.has_value(), image.body_size)},
      {"blocks",
       when(header.has_value() && image.verdict != ImageVerdict::too_large, image.block_count)},
      {"magic", when(header.has_value(), latin1_as_utf8(image.magic))},
      {"stored_sum", when(sums.has_value(), sums.value_or(BodyCheck{}).stored_sum)},
      {"computed_sum", when(sums.has_value(), sums.value_or(BodyCheck{}).computed_sum)},
  };
}

}  // namespace

std::string verdict_text(const ImageFile& image) {
  if (image.reason.empty()) return verdict_word(image.verdict);
  return verdict_word(image.verdict) + " (" + image.reason + ")";
}

std::string report_text(const ImageFile& image) {
  std::string text = image.path + ": " + verdict_text(image) + "\n";
  if (!image.header) return text;
  const ImageHeader& header = *image.header;
  const int32_t option = option_number_of(header.kind);
  // Pads the name to 14 columns so that the values line up; a longer name would push its value to
  // the right.
  const auto line = [&text](const char* name, const std::string& value) {
    text += format_text("  %-14s %s\n", name, value.c_str());
  };
  line("target name", escaped_text(header.target_name));
  line("kind", format_text("%u (option %d, %s)", header.kind, option, kind_label(option).c_str()));
  line("hardware", format_text("0x%04x", header.hardware));
  line("software type", format_text("0x%04x", header.software_type));
  line("version", format_text("%s (0x%04x)", version_text(header.version).c_str(), header.version));
  line("image label", image_label(header.hardware, header.software_type, header.version));
  line("body size", format_text("%lld bytes", static_cast<long long>(image.body_size)));
  if (image.verdict != ImageVerdict::too_large) {
    line("blocks", format_text("%d of %d bytes", image.block_count, kBlockBytes));
  }
  line("body magic", escaped_text(image.magic));
  if (image.sums) {
    line("stored sum", format_text("0x%08x", image.sums->stored_sum));
    line("computed sum", format_text("0x%08x", image.sums->computed_sum));
  }
  return text;
}

std::string reports_json(std::span<const ImageFile> images) {
  auto array = nlohmann::ordered_json::array();
  for (const ImageFile& image : images) array.push_back(image_json(image));
  // ASCII only: every other character is escaped, as the Latin-1 names always were.
  return array.dump(2, ' ', true) + "\n";
}

std::vector<uint8_t> generated_payload(std::size_t size) {
  std::vector<uint8_t> payload(size);
  // A linear congruential sequence: cheap, repeatable and far from uniform runs of one value.
  uint32_t state = 0x2545f491;
  for (uint8_t& byte : payload) {
    state = state * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a sequence repeat soon: the low byte
    // alone comes round every 256 steps. The first byte out is 0xe2.
    byte = static_cast<uint8_t>(state >> 24);
  }
  return payload;
}

}  // namespace velmorin::tools
