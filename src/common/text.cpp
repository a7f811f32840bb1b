/*
 * Formats printf-style text straight into a string, and writes outside bytes as one printable line
 * that can be read back. Both variadic functions hand their arguments to one worker that measures
 * first and then writes in place. The escaping and unescaping loops apply the same byte test, so a
 * change to one must be made in the other. No state is kept between calls.
 */
#include "common/text.h"

#include <cstdarg>
#include <cstdio>

namespace velmorin {

namespace {

void append_text_v(std::string& text, const char* format, std::va_list arguments) {
  // The measuring pass works on a copy, since vsnprintf uses up the list it is given and the
  // writing pass needs the arguments again.
  std::va_list measuring;
  va_copy(measuring, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, measuring);
  va_end(measuring);
  // Zero means nothing to add, a negative length a formatting error; both leave `text` as it was.
  if (length <= 0) return;
  const std::size_t start = text.size();
  // One byte extra for the NUL vsnprintf writes, cut off again below: 3 characters plus 5 grow to
  // 9, then end at 8.
  text.resize(start + static_cast<std::size_t>(length) + 1);
  std::vsnprintf(text.data() + start, static_cast<std::size_t>(length) + 1, format, arguments);
  text.resize(start + static_cast<std::size_t>(length));
}

}  // namespace

void append_text(std::string& text, const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  append_text_v(text, format, arguments);
  va_end(arguments);
}

std::string format_text(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::string text;
  append_text_v(text, format, arguments);
  va_end(arguments);
  return text;
}

std::string escaped_text(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char character : text) {
    // Unsigned, so that where char is signed a byte such as 0x80 is not taken for a negative
    // number.
    const auto byte = static_cast<unsigned char>(character);
    if (byte == '\\') {
      escaped += "\\\\";
    } else if ((byte < 0x20 && byte != '\t') || byte >= 0x7f) {
      escaped += format_text("\\x%02x", byte);
    } else {
      escaped += character;
    }
  }
  return escaped;
}

std::optional<std::string> unescaped_text(std::string_view escaped) {
  // Lower case only, as %02x writes it: \x0a is read, \x0A refused.
  const auto hex_digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string text;
  text.reserve(escaped.size());
  for (std::size_t at = 0; at < escaped.size(); ++at) {
    const auto byte = static_cast<unsigned char>(escaped[at]);
    if ((byte < 0x20 && byte != '\t') || byte >= 0x7f) return std::nullopt;
    if (byte != '\\') {
      text += escaped[at];
      continue;
    }
    // A backslash in last place gives an empty substr here, and is then refused by the length test
    // below.
    if (escaped.substr(at + 1, 1) == "\\") {
      text += '\\';
      ++at;
      continue;
    }
    if (escaped.size() < at + 4 || escaped[at + 1] != 'x') return std::nullopt;
    const int high = hex_digit(escaped[at + 2]);
    const int low = hex_digit(escaped[at + 3]);
    // For \x1b this is 1 * 16 + 11 = 27; a digit of -1 is caught by the next test.
    const int value = high * 16 + low;
    // Only the bytes escaped_text escapes come back from an escape.
    if (high < 0 || low < 0 || !((value < 0x20 && value != '\t') || value >= 0x7f)) {
      return std::nullopt;
    }
    text += static_cast<char>(value);
    // The loop's own step adds the fourth character of the escape.
    at += 3;
  }
  return text;
}

std::string output_blocked_notice(int lost_lines) {
  return std::string(kOutputBlockedHead) + std::to_string(lost_lines) +
         std::string(kOutputBlockedTail);
}

std::string version_text(uint16_t version) {
  return format_text("%u.%u", unsigned{version} >> 8, unsigned{version} & 0xffu);
}

}  // namespace velmorin
