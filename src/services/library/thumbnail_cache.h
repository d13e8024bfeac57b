#pragma once
// The capture library's thumbnail cache, kept for the main page in one file of the
// data directory. The back end never interprets the content.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/data_dir.h"
#include "core/result.h"

namespace pixtrove {

inline constexpr const char* kThumbnailCacheFileName = "thumbnails-cache.json";

inline Result<std::filesystem::path> thumbnail_cache_path() {
  auto dir = resolve_data_dir();
  if (!dir) return dir.error();
  return *dir / kThumbnailCacheFileName;
}

// The file's whole text, or "{}" when it cannot be read for any reason.
std::string load_thumbnail_cache(const std::filesystem::path& path);

// Replaces the whole file atomically, creating missing folders first. Saves are
// serialised: a save that was started earlier never overwrites a later one, even
// when it reaches the disk second. Errors carry the system's text alone.
Status save_thumbnail_cache(const std::filesystem::path& path, std::string_view content);

}  // namespace pixtrove
