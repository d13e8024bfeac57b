#pragma once
// The recorder's colour conversion: the X server's 32-bit pixels (blue, green,
// red, pad) straight into I420 at the same size, BT.601 limited range as FFmpeg
// converts by default, in one pass over the grab: each pair of rows gives two luma
// rows and one row of each chroma plane (the mean of every 2×2 block).
#include <cstddef>
#include <cstdint>

namespace pixtrove {

struct I420Planes {
  std::uint8_t* y;
  std::uint8_t* u;
  std::uint8_t* v;
};

// `width` and `height` even and at least 2; rows `pitch` bytes apart (≥ width × 4);
// the planes packed: luma rows of `width` bytes, chroma rows of `width / 2`.
void bgrx_to_i420(const std::uint8_t* src, std::size_t pitch, std::uint32_t width, std::uint32_t height,
                  I420Planes out);

// The same with plain per-pixel arithmetic, whatever the processor offers.
void bgrx_to_i420_portable(const std::uint8_t* src, std::size_t pitch, std::uint32_t width, std::uint32_t height,
                           I420Planes out);

}  // namespace pixtrove
