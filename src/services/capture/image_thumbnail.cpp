/*
 * Turns an image into a base64 data URL. The path version decodes the file and passes a decoding
 * error on; the in-memory version scales the image to the thumbnail's long side, encodes it as
 * JPEG or, failing that, PNG, and labels the URL by the bytes it got.
 */
#include "services/capture/image_thumbnail.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageWriter>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base64.h"
#include "services/capture/image_file.h"

namespace pixtrove {
namespace {

int rounded_side(double value) {
  const double r = std::round(value);
  if (!(r >= 1)) return 1;
  return r > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(r);
}

QImage thumbnail_image(const QImage& image) {
  // 1920 × 1080 gives a factor of 1/6 and so 320 × 180; an image with a longer side below 320 px
  // is scaled up the same way.
  const float factor = static_cast<float>(kThumbnailLongSide) / static_cast<float>(std::max(image.width(), image.height()));
  const int target_w = rounded_side(image.width() * factor);
  const int target_h = rounded_side(image.height() * factor);
  if (target_w == image.width() && target_h == image.height()) return image;
  // Each side was rounded on its own, so the smaller of the two ratios is applied to both: 1000 ×
  // 332 aims at 320 × 106, and 106/332 then makes it 319 × 106.
  const double ratio = std::min(static_cast<double>(target_w) / image.width(), static_cast<double>(target_h) / image.height());
  return image.scaled(rounded_side(image.width() * ratio), rounded_side(image.height() * ratio), Qt::IgnoreAspectRatio,
                      Qt::SmoothTransformation);
}

bool encode(const QImage& image, const char* format, int quality, QByteArray& out) {
  out.clear();
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  writer.setQuality(quality);
  return writer.write(image);
}

}  // namespace

Result<std::string> thumbnail_data_url_of(const QImage& image) {
  if (image.isNull()) return AppError::capture_failed("empty image");
  const QImage small = thumbnail_image(image);
  QByteArray bytes;
  // encode clears the bytes first, so a failed JPEG leaves nothing in front of the PNG.
  if (!encode(small, "jpeg", 75, bytes) && !encode(small, "png", -1, bytes)) {
    return AppError::capture_failed("could not encode the thumbnail");
  }
  const bool jpeg = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                    static_cast<unsigned char>(bytes[1]) == 0xD8;
  return std::string(jpeg ? "data:image/jpeg;base64," : "data:image/png;base64,") +
         base64_encode(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

Result<std::string> thumbnail_data_url(const std::filesystem::path& path) {
  auto image = decode_image_by_extension(path);
  if (!image) return image.error();
  return thumbnail_data_url_of(*image);
}

}  // namespace pixtrove
