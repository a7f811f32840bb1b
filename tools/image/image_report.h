// What velmorin-image tells about an image file judged by the image layer, as the server would
// judge it: the verdict in words, a report for people, and the JSON form. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/image.h"

namespace velmorin::tools {

// The verdict in words with its reason, e.g. "sum mismatch (stored 0x..., computed 0x...)".
std::string verdict_text(const ImageFile& image);

// The report as lines for people: the file and its verdict first, then one field a line.
std::string report_text(const ImageFile& image);

// The reports as one JSON array, in the given order. Bytes outside ASCII in names are taken as
// Latin-1, so that the output is always valid UTF-8.
std::string reports_json(std::span<const ImageFile> images);

// A payload of `size` bytes whose values vary, so that a wrong byte changes the sum.
std::vector<uint8_t> generated_payload(std::size_t size);

}  // namespace velmorin::tools
