// Byte-level helpers shared by the image format and both wire protocols: big-endian integers
// read and written through explicit shifts, the byte sum every checksum uses, the two ways an
// IPv4 address is shown and the way it is read. All functions are pure and safe to call from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmorin {

constexpr uint16_t read_be16(std::span<const uint8_t, 2> b) {
  return static_cast<uint16_t>(uint16_t{b[0]} << 8 | uint16_t{b[1]});
}

constexpr uint32_t read_be32(std::span<const uint8_t, 4> b) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

constexpr void write_be16(std::span<uint8_t, 2> b, uint16_t value) {
  b[0] = static_cast<uint8_t>(value >> 8);
  b[1] = static_cast<uint8_t>(value);
}

constexpr void write_be32(std::span<uint8_t, 4> b, uint32_t value) {
  b[0] = static_cast<uint8_t>(value >> 24);
  b[1] = static_cast<uint8_t>(value >> 16);
  b[2] = static_cast<uint8_t>(value >> 8);
  b[3] = static_cast<uint8_t>(value);
}

// The sum of the bytes, each taken as unsigned, wrapping modulo 2^32. An empty run sums to 0.
uint32_t byte_sum(std::span<const uint8_t> bytes);

// The same sum over a few bytes of a fixed count, such as a datagram's header fields: inline,
// so that answering a request costs no call.
template <std::size_t Count>
  requires(Count <= 16)
constexpr uint32_t byte_sum(std::span<const uint8_t, Count> bytes) {
  uint32_t sum = 0;
  for (uint8_t b : bytes) sum += b;
  return sum;
}

// The value with its four bytes in reverse order. Sums and addresses are shown this way in
// rejection lines: the 32-bit value whose least significant byte is the first byte on the wire.
constexpr uint32_t reverse_bytes(uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0xff00u) | ((value << 8) & 0xff0000u) | (value << 24);
}

// IPv4 addresses are held as 32-bit values with the first octet in the high byte.
// "192.168.2.170" for 0xc0a802aa.
std::string dotted_address(uint32_t address);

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

// The address word of data stream lines: eight lowercase hex digits of the address with its
// first octet as the least significant byte ("aa02a8c0" for 192.168.2.170).
std::string address_word(uint32_t address);

}  // namespace velmorin
