#pragma once
// A sine tone as 16-bit mono PCM, for the tests that play sounds on the test desktop.
#include <cmath>
#include <cstdint>
#include <string>

namespace pixtrove::testing {

inline std::string pcm_tone(std::uint32_t rate, double seconds, double hz) {
  std::string pcm;
  for (std::uint32_t i = 0; i < std::uint32_t(rate * seconds); ++i) {
    const auto v = std::int16_t(8000 * std::sin(2 * M_PI * hz * i / rate));
    pcm += char(v & 255);
    pcm += char((v >> 8) & 255);
  }
  return pcm;
}

}  // namespace pixtrove::testing
