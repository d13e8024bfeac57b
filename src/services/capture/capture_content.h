#pragma once
// What a file's first bytes say it is, among the image and video types the app
// saves. A name can say anything; the roads that send or place files outside the
// app's own folders judge by content.
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/result.h"

namespace pixtrove {

// Enough of a file's start for every signature below.
inline constexpr std::size_t kCaptureContentHeadBytes = 16;

// "image/png", "image/jpeg", "image/webp", "video/mp4" (MP4 and MOV),
// "video/x-matroska" (MKV and WebM), or nothing.
std::optional<std::string_view> capture_content_type(std::string_view head);

// The content type of the open file's first bytes (read at offset 0, the file
// position untouched); an error when it is none of the capture types.
Result<std::string_view> capture_content_type_of_fd(int fd);

}  // namespace pixtrove
