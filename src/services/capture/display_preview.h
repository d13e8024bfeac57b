#pragma once
// The displays offered by the recording's display choice: a stable id per monitor
// rectangle, bounds, scale factor, primary flag and the display index a grab uses,
// and a small JPEG of what each display shows now.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace pixtrove {

inline constexpr std::uint32_t kDisplayThumbnailLongSide = 960;
inline constexpr int kDisplayThumbnailQuality = 93;

struct PreviewDisplay {
  std::uint64_t id = 0;
  double scale_factor = 1.0;
  std::size_t dxgi_index = 0;
  std::int32_t left = 0, top = 0, width = 0, height = 0;
  bool primary = false;
};

// h = 5381, then h = h × 33 + v for left, top, right, bottom (64-bit wrap); bit 63 cleared.
std::uint64_t preview_display_id(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height);

// The scale factor of the monitor whose top-left corner is at (x, y).
using ScaleFactorOf = std::function<double(std::int32_t x, std::int32_t y)>;

// In the display query's order; monitors with an empty rectangle are left out. The
// index: the first free display of the same rectangle, else of the same size, else 0.
Result<std::vector<PreviewDisplay>> list_preview_displays(const ScaleFactorOf& scale_of);
// Stable, by left, then top, then id.
void sort_preview_displays(std::vector<PreviewDisplay>& displays);

// One display's thumbnail (≤ 960 px, JPEG quality 93) as a data URL; empty when the
// index is out of range or the grab fails (logged). The grab memory goes after a rest.
std::string display_thumbnail_data_url(std::size_t dxgi_index, std::size_t display_count);
// Every display's (id, thumbnail), one thread per display, in the list's order.
std::vector<std::pair<std::uint64_t, std::string>> capture_display_thumbnails(
    const std::vector<PreviewDisplay>& displays, std::size_t display_count);
// How many displays a grab can name now (0 when the query fails).
std::size_t grabbable_display_count();

}  // namespace pixtrove
