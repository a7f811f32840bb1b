// Image files the tests serve and judge, built with the library's own encoder.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "image/image.h"

namespace velmorin::testing {

// Firmware ("code", kind 0) for every box of hardware 0x201, type 0x1000, version 2.3: shown as
// "code -- corvana.h323.v2.3".
inline const ImageHeader kCodeHeader{"00000000", 0, 0x201, 0x1000, 0x0203};

// `size` bytes whose values vary along the payload, so that a block served from the wrong
// place changes what a box receives.
std::vector<uint8_t> varied_payload(std::size_t size);

// A valid code image (kCodeHeader) whose payload is varied_payload(payload_size).
std::vector<uint8_t> code_image(std::size_t payload_size = 1500, std::string_view magic = "+jbz");

// The body of an image file: everything after its header.
std::vector<uint8_t> body_of(std::span<const uint8_t> file);

// The first `count` bytes.
std::vector<uint8_t> first_bytes(std::span<const uint8_t> bytes, std::size_t count);

}  // namespace velmorin::testing
