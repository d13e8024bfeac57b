#pragma once
// Downscaled previews of grabbed images: the long-side rule, a Catmull-Rom resize
// (separable, widened when shrinking so no pixel is skipped) and JPEG data URLs.
#include <cstdint>
#include <string>
#include <utility>

#include "core/result.h"
#include "platform/screen_grab.h"

namespace pixtrove {

// The size with the longer side at most `limit`: unchanged when it fits; otherwise
// both sides times limit ÷ longer side in single precision, rounded half away from
// zero, saturated, and at least 1.
std::pair<std::uint32_t, std::uint32_t> fit_long_side(std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t limit);

// Resampled to width × height with the Catmull-Rom filter, all four channels.
platform::RgbaImage resize_catmull_rom(const platform::RgbaImage& image, std::uint32_t width,
                                       std::uint32_t height);

// The image without its alpha channel as JPEG bytes of this quality (1–100).
Result<std::string> encode_jpeg(const platform::RgbaImage& image, int quality);

// "data:image/jpeg;base64,..." of the image fitted to `limit` on its longer side;
// empty when it has no pixels or cannot be encoded.
std::string jpeg_preview_data_url(const platform::RgbaImage& image, std::uint32_t limit, int quality);

}  // namespace pixtrove
