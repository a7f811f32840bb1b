#include "tools/common/arguments.h"

#include <algorithm>
#include <charconv>

namespace velmorin::tools {

std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t limit) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value > limit) {
    return std::nullopt;
  }
  return value;
}

std::optional<uint16_t> parse_version(std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) {
    if (!text.starts_with("0x") && !text.starts_with("0X")) return std::nullopt;
    const auto word = parse_unsigned(text, 0xffff);
    if (!word) return std::nullopt;
    return static_cast<uint16_t>(*word);
  }
  // Both parts are decimal, as the labels show them.
  const std::string_view major_text = text.substr(0, dot);
  const std::string_view minor_text = text.substr(dot + 1);
  constexpr std::string_view kDigits = "0123456789";
  if (major_text.find_first_not_of(kDigits) != std::string_view::npos ||
      minor_text.find_first_not_of(kDigits) != std::string_view::npos) {
    return std::nullopt;
  }
  const auto major = parse_unsigned(major_text, 0xff);
  const auto minor = parse_unsigned(minor_text, 0xff);
  if (!major || !minor) return std::nullopt;
  return static_cast<uint16_t>(*major << 8 | *minor);
}

std::optional<HostAndPort> split_host_port(std::string_view text, uint16_t default_port) {
  const std::size_t colon = text.rfind(':');
  HostAndPort split{std::string(text.substr(0, colon)), default_port};
  if (colon != std::string_view::npos) {
    const auto port = parse_unsigned(text.substr(colon + 1), 0xffff);
    if (!port || *port == 0) return std::nullopt;
    split.port = static_cast<uint16_t>(*port);
  }
  if (split.host.empty()) return std::nullopt;
  return split;
}

}  // namespace velmorin::tools
