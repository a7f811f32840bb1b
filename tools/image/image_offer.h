// What the server would offer one box, given the images it would be started with: the answer of
// the server's own upgrade table, filled as the server fills it, and why the other images are not
// offered. Pure.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tools/image/image_report.h"

namespace velmorin::tools {

// A box asking for an image: its identity, the kind it asks for and its name.
struct OfferBox {
  uint32_t hardware = 0;
  uint16_t software_type = 0;
  uint16_t version = 0;
  uint32_t kind = 0;
  std::string name;  // empty: the box has no name, so only images for every box fit
};

struct OfferAnswer {
  bool offered = false;  // false for "none" and when the server would not start
  std::string text;      // for people, one fact a line
};

// `images` in command-line order; `upgrade_policy` as the server's switches set it: 0 by
// default, 1 for -any and -force, 2 for -any2.
OfferAnswer offer_for_box(std::span<const ImageFile> images, const OfferBox& box,
                          int upgrade_policy);

}  // namespace velmorin::tools
