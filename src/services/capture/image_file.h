#pragma once
// Decoding capture image files. The format follows the file name's extension alone,
// as the library promises: a PNG-named JPEG does not decode. Qt's allocation limit
// stops image bombs.
#include <QImage>

#include <filesystem>

#include "core/result.h"

namespace pixtrove {

// The decoded image, or an error naming the fault (unknown extension, unreadable
// file, not an image of that format).
Result<QImage> decode_image_by_extension(const std::filesystem::path& path);

}  // namespace pixtrove
