#include "common/text.h"

#include <cstdio>

namespace velmorin {

std::string format_text_v(const char* format, std::va_list arguments) {
  std::va_list measuring;
  va_copy(measuring, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, measuring);
  va_end(measuring);
  if (length <= 0) return {};
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, arguments);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::string format_text(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::string text = format_text_v(format, arguments);
  va_end(arguments);
  return text;
}

std::string escaped_text(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char character : text) {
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

}  // namespace velmorin
