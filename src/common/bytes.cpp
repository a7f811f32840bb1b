#include "common/bytes.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/text.h"

namespace velmorin {

uint32_t byte_sum(std::span<const uint8_t> bytes) {
  const uint8_t* at = bytes.data();
  const uint8_t* const end = at + bytes.size();
  uint64_t total = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: psadbw adds each half of a 16-byte load into a 64-bit lane, so
  // nothing can overflow. Start-up sums whole image bodies, at the speed they are read.
  __m128i lanes = _mm_setzero_si128();
  for (; end - at >= 16; at += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    lanes = _mm_add_epi64(lanes, _mm_sad_epu8(chunk, _mm_setzero_si128()));
  }
  uint64_t halves[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), lanes);
  total = halves[0] + halves[1];
#else
  // Eight bytes at a time: the even and odd bytes of a word are added into four 16-bit lanes,
  // which are folded into the total before they can overflow.
  constexpr uint64_t kEvenBytes = 0x00ff00ff00ff00ffu;
  constexpr std::size_t kWordsPerFold = 128;  // 128 words add at most 128 x 510 to a lane
  for (std::size_t words = bytes.size() / 8; words > 0;) {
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
#endif
  for (; at < end; ++at) total += *at;
  return static_cast<uint32_t>(total);
}

std::string dotted_address(uint32_t address) {
  return format_text("%u.%u.%u.%u", address >> 24, (address >> 16) & 0xffu, (address >> 8) & 0xffu,
                     address & 0xffu);
}

std::string address_word(uint32_t address) { return format_text("%08x", reverse_bytes(address)); }

}  // namespace velmorin
