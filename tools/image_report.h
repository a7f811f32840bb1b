// What velmorin-image tells about an image file: the header, the body's size, blocks, magic and
// sums, and whether the server would serve it. Judging is pure; only inspect_image_file reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image/image.h"

namespace velmorin::tools {

enum class ImageVerdict { valid, unreadable, too_short, unknown_magic, sum_mismatch, too_large };

struct ImageReport {
  std::string path;
  ImageVerdict verdict = ImageVerdict::unreadable;
  std::string reason;                 // what is wrong, in words; empty when valid
  std::optional<ImageHeader> header;  // absent when the file is shorter than a header
  int64_t body_size = 0;
  int32_t block_count = 0;        // 0 when the body is too large to serve
  std::string magic;              // the body's first four bytes, fewer when it is shorter
  std::optional<BodyCheck> sums;  // absent unless the body was read and its magic is known
};

// Judges an image file of `file_length` bytes. `bytes` holds the file followed by at least 24
// zero bytes; when the body is too large to serve only the first 28 bytes need to be there.
ImageReport inspect_image(std::string path, std::span<const uint8_t> bytes, int64_t file_length);

// Reads the file at `path` and judges it; the verdict is unreadable when it cannot be read.
ImageReport inspect_image_file(const std::string& path);

// The verdict in words with its reason, e.g. "sum mismatch (stored 0x..., computed 0x...)".
std::string verdict_text(const ImageReport& report);

// The report as lines for people: the file and its verdict first, then one field a line.
std::string report_text(const ImageReport& report);

// The reports as one JSON array, in the given order.
std::string reports_json(std::span<const ImageReport> reports);

// A payload of `size` bytes whose values vary, so that a wrong byte changes the sum.
std::vector<uint8_t> generated_payload(std::size_t size);

}  // namespace velmorin::tools
