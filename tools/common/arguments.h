// Option values shared by the operator tools: numbers in decimal or hexadecimal, versions
// written as major.minor or as a word and server addresses written as HOST[:PORT]. Pure functions.
// Dotted addresses are read by parse_ipv4 of common/bytes.h, which the server reads them with too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace velmorin::tools {

// A whole number written in decimal ("513") or hexadecimal ("0x201"), at most `limit`.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t limit);

// "2.3" gives 0x0203: major and minor in decimal, each at most 255. The word a box reports,
// "0x0203", gives the same; it is always written in hexadecimal.
std::optional<uint16_t> parse_version(std::string_view text);

struct HostAndPort {
  std::string host;
  uint16_t port = 0;

  bool operator==(const HostAndPort&) const = default;
};

// "host" gives `default_port`; "host:8002" gives port 8002. Nothing when the host is empty or
// the port is not a number from 1 to 65535.
std::optional<HostAndPort> split_host_port(std::string_view text, uint16_t default_port);

}  // namespace velmorin::tools
