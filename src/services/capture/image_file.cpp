#include "services/capture/image_file.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

#include <string_view>
#include <utility>

#include "core/bounded_file.h"
#include "core/utf8.h"

namespace pixtrove {
namespace {

// Larger files are refused before reading; Qt's allocation limit guards the pixels.
constexpr std::uint64_t kMaxImageFileBytes = 512ull << 20;

// The Qt format name for the extension of the last component, or nothing.
const char* qt_format_for(const std::filesystem::path& path) {
  static constexpr std::pair<std::string_view, const char*> kFormats[] = {
      {"png", "png"}, {"jpg", "jpeg"}, {"jpeg", "jpeg"}, {"webp", "webp"}, {"gif", "gif"},
      {"bmp", "bmp"}, {"tif", "tiff"}, {"tiff", "tiff"}, {"ico", "ico"},
  };
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return nullptr;
  const std::string ext = utf8_to_lower(std::string_view(name).substr(dot + 1));
  for (const auto& [e, format] : kFormats) {
    if (ext == e) return format;
  }
  return nullptr;
}

}  // namespace

Result<QImage> decode_image_by_extension(const std::filesystem::path& path) {
  const char* format = qt_format_for(path);
  if (format == nullptr) return AppError::other("no image format for this file name");
  // Non-blocking and regular files only: a FIFO put in a capture's place never hangs us.
  auto bytes = read_bounded_regular_file(path, kMaxImageFileBytes);
  if (!bytes) return bytes.error();
  QByteArray data = QByteArray::fromRawData(bytes->data(), static_cast<qsizetype>(bytes->size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, format);
  reader.setDecideFormatFromContent(false);
  QImage image = reader.read();
  if (image.isNull()) return AppError::other(reader.errorString().toStdString());
  return image;
}

}  // namespace pixtrove
