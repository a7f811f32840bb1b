// Upgrade image files: the 24-byte header, the body checks, the labels people read, and the
// judging of a whole image file. Everything but read_image_file is pure; all is thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/image_descriptor.h"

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

// Kinds are named in three ways, each from the one before:
//   kind            the header's number, which boxes ask for, fleet files and --kind take: 0, 1, 51
//   option number   the voice-menu number of the kind: kind + 100 when the kind, taken as signed,
//                   is at most 50, otherwise kind + 50, wrapping: 100, 101, 101
//   label / token   what people and machines read, from the option number: "code", "language 51"
//                   and "code", "language51"
// Kinds 1 and 51 share option 101 and so their labels: a server's download lines name only the
// label, so nothing read from a log tells them apart.
int32_t option_number_of(uint32_t kind);
inline constexpr int32_t kCodeOptionNumber = 100;

int32_t block_count_of(int32_t body_size);

// Makes `body` hold body_size bytes, left as the memory holds them to be read into, followed by
// kBlockBytes zero bytes that are written here: a partial last block is served with this tail,
// so it must never show bytes the memory held before, whichever way it was obtained.
void size_body(BodyBytes& body, int32_t body_size);

// Fills block_count and block_sums from body and body_size, so that a reply's sum needs only
// its few header bytes added. Requires body to hold body_size bytes and the 1024 zero bytes.
void index_blocks(ImageDescriptor& image);

// "code" for option 100, otherwise "language <n - 50>" (n - 50 wrapping as a signed number).
std::string kind_label(int32_t option_number);
// The option number a label names; nothing for any text kind_label does not write.
std::optional<int32_t> parse_kind_label(std::string_view label);
// The label as one word, for CSV, JSON and metrics: "code", "language51".
std::string kind_token(int32_t option_number);

// Model, type and version in words, e.g. "corvana.h323.v2.14".
std::string image_label(uint32_t hardware, uint16_t software_type, uint16_t version);
// The version part of a label: "2.14", or "any" for 0xffff.
std::string label_version_text(uint16_t version);
// The version a label written by image_label ends with (before its note); nothing for a text
// that does not end with a version part.
std::optional<uint16_t> parse_label_version(std::string_view label);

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

// The body's first bytes hold its magic and stored sum; the rest is summed.
inline constexpr std::size_t kBodyFrontBytes = 24;

// The same check for a body whose bytes were summed as they arrived and then let go: `front`
// holds its first kBodyFrontBytes bytes (all of a shorter body), `body_sum` the byte sum of all
// its body_size bytes.
BodyCheck verify_image_body_sum(std::span<const uint8_t> front, int32_t body_size,
                                uint32_t body_sum);

// A whole image file: the header, then a body that starts with `magic` ("+jxz", "+jbz" or
// "+jbx"), carries `payload` in its summed range and the payload's byte sum in its place.
std::vector<uint8_t> make_image_file(const ImageHeader& header, std::string_view magic,
                                     std::span<const uint8_t> payload);

// What is wrong with an image file, if anything. Every verdict but valid means a server must
// not start with the image.
enum class ImageVerdict {
  valid,
  unopenable,     // missing, not a plain file, or refused by the system
  too_short,      // shorter than its header
  too_large,      // a body a box cannot fetch with a 16-bit block index
  no_memory,      // the body does not fit in memory
  short_read,     // fewer bytes could be read than the file's length promised
  unknown_magic,  // the body begins with none of the known magics
  sum_mismatch,   // the body's stored sum is not the sum of its bytes
};

// An image file as judged: the verdict with its reason, and what could be learnt on the way.
struct ImageFile {
  std::string path;
  ImageVerdict verdict = ImageVerdict::unopenable;
  std::string reason;                 // what is wrong, in words; empty when valid
  std::optional<ImageHeader> header;  // present once the whole header was read
  int64_t body_size = 0;              // file length minus the header; negative when shorter
  int64_t body_bytes_read = 0;        // of the body, before a short read ended
  int32_t block_count = 0;            // 0 unless the body was read whole
  std::string magic;                  // the body's first four bytes, fewer when it is shorter
  std::optional<BodyCheck> sums;      // present when the body was read and its magic is known
  BodyBytes body;                     // the body then kBlockBytes zero bytes, once read whole
  std::vector<uint32_t> block_sums;   // as index_blocks makes them, once read whole
};

// Reads the image file at `path` and judges it. Only a plain file, or a link to one, is opened:
// a named pipe would wait for a writer forever. A body too large to serve is not read.
ImageFile read_image_file(const std::string& path);

// Judges an image file already in memory, exactly as read_image_file judges the same bytes.
ImageFile judge_image(std::string path, std::span<const uint8_t> file);

}  // namespace velmorin
