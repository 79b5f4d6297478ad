#pragma once

#include <cstdint>
#include <vector>

namespace tallwyn {

// A 32 x 32 round badge in one colour with a white dot in the middle and a half-opaque
// rim, as the bytes of a single-image ICO file (32-bit, uncompressed, all-zero mask).
// The same colour always gives the same bytes.
std::vector<uint8_t> makeIcon(uint8_t red, uint8_t green, uint8_t blue);

}  // namespace tallwyn
