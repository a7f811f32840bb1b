// Option values shared by the operator tools: numbers in decimal or hexadecimal, versions
// written as major.minor or as a word and server addresses written as HOST[:PORT]. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmorin::tools {

// A whole number written in decimal ("513") or hexadecimal ("0x201"), at most `limit`.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t limit);

// "2.3" gives 0x0203: major and minor in decimal, each at most 255. The word a box reports,
// "0x0203", gives the same; it is always written in hexadecimal.
std::optional<uint16_t> parse_version(std::string_view text);

// "127.1.0.1" gives 0x7f010001: four decimal octets from 0 to 255, none with a leading zero
// (which some readers take for octal). Names and other forms give nothing.
// Inline: the log reader calls it for every line, and a returned optional costs a trip
// through memory.
inline std::optional<uint32_t> parse_ipv4(std::string_view text) {
  uint32_t address = 0;
  std::size_t at = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (at == text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    const std::size_t first = at;
    uint32_t value = 0;
    while (at < text.size() && at - first < 4 && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + static_cast<uint32_t>(text[at] - '0');
      ++at;
    }
    const std::size_t digits = at - first;
    if (digits == 0 || digits > 3 || (digits > 1 && text[first] == '0') || value > 0xff) {
      return std::nullopt;
    }
    address = address << 8 | value;
  }
  if (at != text.size()) return std::nullopt;
  return address;
}

struct HostAndPort {
  std::string host;
  uint16_t port = 0;

  bool operator==(const HostAndPort&) const = default;
};

// "host" gives `default_port`; "host:8002" gives port 8002. Nothing when the host is empty or
// the port is not a number from 1 to 65535.
std::optional<HostAndPort> split_host_port(std::string_view text, uint16_t default_port);

}  // namespace velmorin::tools
