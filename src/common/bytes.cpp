#include "common/bytes.h"

#include "common/text.h"

namespace velmorin {

uint32_t byte_sum(std::span<const uint8_t> bytes) {
  uint32_t sum = 0;
  for (uint8_t b : bytes) sum += b;
  return sum;
}

std::string dotted_address(uint32_t address) {
  return format_text("%u.%u.%u.%u", address >> 24, (address >> 16) & 0xffu, (address >> 8) & 0xffu,
                     address & 0xffu);
}

std::string address_word(uint32_t address) { return format_text("%08x", reverse_bytes(address)); }

}  // namespace velmorin
