// Upgrade image files: the 24-byte header, the body checks, the labels people read, and the
// loading of an image at start-up. Everything but load_image is pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/image_descriptor.h"
#include "server/output.h"
#include "server/settings.h"
#include "table/upgrade_table.h"

namespace velmorin {

inline constexpr std::size_t kImageHeaderBytes = 24;
// A box addresses blocks with a 16-bit index, so no larger body can be downloaded whole.
inline constexpr int64_t kMaxServedBodyBytes = int64_t{65536} * kBlockBytes;

struct ImageHeader {
  std::string target_name;  // up to 8 characters, ending at the first zero byte
  uint32_t kind = 0;
  uint32_t hardware = 0;
  uint16_t software_type = 0;
  uint16_t version = 0;  // high byte major, low byte minor
};

ImageHeader decode_image_header(std::span<const uint8_t, kImageHeaderBytes> bytes);
std::array<uint8_t, kImageHeaderBytes> encode_image_header(const ImageHeader& header);

// The voice-menu number of a kind: kind + 100 when the kind, taken as signed, is at most 50,
// otherwise kind + 50, wrapping.
int32_t option_number_of(uint32_t kind);

int32_t block_count_of(int32_t body_size);

// "code" for option 100, otherwise "language <n - 50>".
std::string kind_label(int32_t option_number);

// Model, type and version in words, e.g. "corvana.h323.v2.14".
std::string image_label(uint32_t hardware, uint16_t software_type, uint16_t version);

enum class BodyVerdict { valid, unknown_magic, sum_mismatch };

struct BodyCheck {
  BodyVerdict verdict = BodyVerdict::unknown_magic;
  uint32_t stored_sum = 0;    // meaningful unless the magic is unknown
  uint32_t computed_sum = 0;  // meaningful unless the magic is unknown
};

// Checks a body against the sum its magic selects. `body` holds the body_size bytes of the body
// followed by at least 24 zero bytes (the server keeps 1024), so fields of a short body read as
// zeros.
BodyCheck verify_image_body(std::span<const uint8_t> body, int32_t body_size);

// A whole image file: the header, then a body that starts with `magic` ("+jxz", "+jbz" or
// "+jbx"), carries `payload` in its summed range and the payload's byte sum in its place.
std::vector<uint8_t> make_image_file(const ImageHeader& header, std::string_view magic,
                                     std::span<const uint8_t> payload);

// Reads, registers and verifies the image at `path` into `image`, whose descriptor text network
// set-up has written. Prints every message of the load. False when the server must not start.
bool load_image(ImageDescriptor& image, const std::string& path, const Settings& settings,
                UpgradeTable& table, OutputRoutes& out);

}  // namespace velmorin
