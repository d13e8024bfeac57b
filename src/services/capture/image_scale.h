#pragma once
// Downscaled previews of grabbed images: the long-side rule, a Catmull-Rom resize
// (separable, widened when shrinking so no pixel is skipped, large images in bands
// on several threads) and JPEG data URLs.
#include <cstdint>
#include <functional>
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

// The same size for a preview: a large reduction is first box-averaged by a whole
// factor, leaving Catmull-Rom a ratio of at least 1.5 (much less work, the same look).
platform::RgbaImage shrink_for_preview(const platform::RgbaImage& image, std::uint32_t width, std::uint32_t height);

// The image without its alpha channel as JPEG bytes of this quality (1–100). A large
// image is encoded in strips side by side (up to `max_strips`, 0: one per core)
// joined by restart markers; it decodes to the same pixels as a one-piece encode.
Result<std::string> encode_jpeg(const platform::RgbaImage& image, int quality, unsigned max_strips = 0);

// The same for an image that is not in memory as a whole: `rows` gives row y as
// width × 4 bytes, RGB and one byte that is ignored, either a row of its own or the
// `scratch` row of width × 4 bytes filled. It may be called from several threads at once.
using JpegRows = std::function<const std::uint8_t*(std::uint32_t y, std::uint8_t* scratch)>;
Result<std::string> encode_jpeg_rows(std::uint32_t width, std::uint32_t height, int quality, const JpegRows& rows,
                                     unsigned max_strips = 0);

// "data:image/jpeg;base64,..." of the image fitted to `limit` on its longer side;
// empty when it has no pixels or cannot be encoded.
std::string jpeg_preview_data_url(const platform::RgbaImage& image, std::uint32_t limit, int quality);

}  // namespace pixtrove
