// The one value shared by the image labels and the upgrade table: a 16-bit software type or
// version of 0xffff stands for "any". The table offers such an image to every box, and the
// labels show it as any.
#pragma once

#include <cstdint>

namespace velmorin {

inline constexpr uint32_t kAnyValue = 0xffff;

}  // namespace velmorin
