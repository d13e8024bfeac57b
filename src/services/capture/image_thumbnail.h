#pragma once
// The small preview of a capture image kept in its history entry and shown by the
// library: at most 320 px on the longer side, as a data URL.
#include <QImage>

#include <filesystem>
#include <string>

#include "core/result.h"

namespace pixtrove {

inline constexpr int kThumbnailLongSide = 320;

// "data:image/jpeg;base64,..." (PNG when JPEG encoding fails). An error when the file
// cannot be read, decoded (always so for a video) or encoded. Safe on any thread.
Result<std::string> thumbnail_data_url(const std::filesystem::path& path);

// The same for an image already in memory.
Result<std::string> thumbnail_data_url_of(const QImage& image);

}  // namespace pixtrove
