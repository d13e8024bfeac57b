/*
 * Finds a path's MIME type by lower-casing a short tail of it and testing that against a fixed
 * table of endings, with a generic type when none fits.
 */
#include "services/capture/mime_type.h"

#include <utility>

#include "core/utf8.h"

namespace pixtrove {

std::string mime_type_for_path(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kByEnding[] = {
      {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},       {".png", "image/png"},
      {".webp", "image/webp"}, {".gif", "image/gif"},         {".mp4", "video/mp4"},
      {".webm", "video/webm"}, {".mkv", "video/x-matroska"}, {".mov", "video/quicktime"},
      {".avi", "video/x-msvideo"},
  };
  // Only the ending matters, so only the tail is lower-cased (whole code points of it).
  std::size_t tail = path.size() > 16 ? path.size() - 16 : 0;
  while (tail > 0 && (static_cast<unsigned char>(path[tail]) & 0xC0) == 0x80) --tail;
  // The longest ending has 5 bytes, so a tail of 16 or more holds any of them even after stepping
  // back to a code point's start.
  const std::string lowered = utf8_to_lower(path.substr(tail));
  if (path.size() > 3) {
    for (const auto& [ending, type] : kByEnding) {
      if (lowered.ends_with(ending)) return std::string(type);
    }
  }
  return "application/octet-stream";
}

}  // namespace pixtrove
