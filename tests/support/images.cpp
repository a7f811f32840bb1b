/*
 * Builds image files with predictable payloads and cuts parts out of them; callers must pass
 * enough bytes, since no length is checked.
 */
#include "support/images.h"

namespace velmorin::testing {

std::vector<uint8_t> varied_payload(std::size_t size) {
  std::vector<uint8_t> payload(size);
  // As 31 is odd, the low byte runs through 256 values (7, 38, 69...) before repeating.
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 31 + 7);
  return payload;
}

std::vector<uint8_t> code_image(std::size_t payload_size, std::string_view magic) {
  return make_image_file(kCodeHeader, magic, varied_payload(payload_size));
}

std::vector<uint8_t> body_of(std::span<const uint8_t> file) {
  return {file.begin() + kImageHeaderBytes, file.end()};
}

std::vector<uint8_t> first_bytes(std::span<const uint8_t> bytes, std::size_t count) {
  return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count)};
}

}  // namespace velmorin::testing
