#include "common/bytes.h"

#include <algorithm>
#include <cstring>

#include "common/text.h"

namespace velmorin {

uint32_t byte_sum(std::span<const uint8_t> bytes) {
  // Eight bytes at a time: the even and odd bytes of a word are added into four 16-bit lanes,
  // which are folded into the total before they can overflow. Start-up sums whole image
  // bodies, so this runs several times faster than a byte at a time, with the same result.
  constexpr uint64_t kEvenBytes = 0x00ff00ff00ff00ffu;
  constexpr std::size_t kWordsPerFold = 128;  // 128 words add at most 128 x 510 to a lane
  const uint8_t* at = bytes.data();
  std::size_t words = bytes.size() / 8;
  uint64_t total = 0;
  while (words > 0) {
    const std::size_t run = std::min(words, kWordsPerFold);
    uint64_t lanes = 0;
    for (std::size_t i = 0; i < run; ++i, at += 8) {
      uint64_t word = 0;
      std::memcpy(&word, at, sizeof word);
      lanes += (word & kEvenBytes) + ((word >> 8) & kEvenBytes);
    }
    lanes = (lanes & 0x0000ffff0000ffffu) + ((lanes >> 16) & 0x0000ffff0000ffffu);
    total += (lanes & 0xffffffffu) + (lanes >> 32);
    words -= run;
  }
  for (const uint8_t* end = bytes.data() + bytes.size(); at < end; ++at) total += *at;
  return static_cast<uint32_t>(total);
}

std::string dotted_address(uint32_t address) {
  return format_text("%u.%u.%u.%u", address >> 24, (address >> 16) & 0xffu, (address >> 8) & 0xffu,
                     address & 0xffu);
}

std::string address_word(uint32_t address) { return format_text("%08x", reverse_bytes(address)); }

}  // namespace velmorin
