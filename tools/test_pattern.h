#pragma once
// The known picture that pixtrove-test-pattern paints over the screen: every pixel
// tells where it is and which seed painted it, so a test can check any grab or
// saved capture pixel by pixel.
#include <cstdint>

namespace pixtrove::test_pattern {

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

// Screen position (x, y) painted with `seed`. Neighbouring pixels differ, and the
// blue channel changes every 251 columns and 241 rows, so a grab from the wrong
// place or a shear of one row shows.
constexpr Rgb pixel(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
  return {std::uint8_t(x % 251), std::uint8_t(y % 241), std::uint8_t((x / 251 + 7 * (y / 241) + 37 * seed) % 256)};
}

}  // namespace pixtrove::test_pattern
