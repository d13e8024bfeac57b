/*
 * Turns a captured RGBA picture into a file on disk and sets off what follows it.
 * save_capture_image settles folder, name and clash first, then encodes in memory, writes a
 * temporary file beside the target and has it placed under its final name; the clipboard comes
 * last, so a failed save leaves it alone. The resulting SavedCapture goes to after_capture_saved,
 * which runs the installed hooks in the order upload, history, feedback. The hooks are shared
 * state behind one mutex, copied under it and called outside it.
 */
#include "services/capture/capture_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/events.h"
#include "core/utf8.h"
#include "services/capture/capture_naming.h"
#include "services/capture/clipboard_image.h"
#include "services/capture/file_exists_prompt.h"
#include "services/capture/png_encode.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

namespace fs = std::filesystem;

// A view of our pixels as a QImage (no copy; `image` must outlive it).
QImage as_qimage(const RgbaImage& image) {
  return QImage(image.pixels.data(), int(image.width), int(image.height), int(image.width) * 4,
                QImage::Format_RGBA8888);
}

// Alpha is the fourth byte of each pixel, hence the start at 3 and the step of 4. An image without
// pixels counts as opaque.
bool fully_opaque(const RgbaImage& image) {
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) {
    if (image.pixels[i] != 255) return false;
  }
  return true;
}

// The picture as the saved file holds it: our own pixels when the PNG kept them
// all, the file decoded when its format lost some (JPEG, an alpha dropped).
QImage image_as_saved(const RgbaImage& image, std::string_view bytes, const CaptureSettings& capture) {
  // "automatic" belongs here too: it drops the alpha only when every value is 255, so the pixels
  // still match the file. The deep copy lets the result outlive `image`.
  if (capture.imageExtension != "jpg" && capture.imageExtension != "webp" && capture.pngColorDepth != "bpp24") {
    return as_qimage(image).copy();
  }
  return QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()), int(bytes.size()))
      .convertToFormat(QImage::Format_RGBA8888);
}

// The bytes when they are a PNG file, for the clipboard's image/png as they are.
std::string png_bytes(std::string_view bytes) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  return bytes.starts_with(kSignature) ? std::string(bytes) : std::string();
}

// System error text alone, as the save reports it.
AppError system_error(int err) { return AppError::other(std::strerror(err)); }

// The encoded bytes into a fresh, unguessable file in `folder`, flushed to disk.
Result<fs::path> write_temp_file(const fs::path& folder, const std::string& bytes) {
  // mkstemp replaces the X's in this very string, so afterwards `name` is the path of the file it
  // created.
  std::string name = (folder / ".pixtrove-capture-XXXXXX").string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return system_error(errno);
  // mkstemp creates the file as 0600, so the usual mode is restored by hand: a umask of 022 gives
  // 0644. The umask can only be read by setting it, hence the second call that puts it back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  std::size_t done = 0;
  int err = 0;
  // write may take fewer bytes than asked, so the loop goes on from `done`; a call interrupted by
  // a signal is repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += std::size_t(n);
  }
  if (!err && ::fsync(fd) != 0) err = errno;
  // close runs even after an earlier failure, but the first error is the one reported.
  if (::close(fd) != 0 && !err) err = errno;
  if (err) {
    ::unlink(name.c_str());
    return system_error(err);
  }
  // From here the caller owns the file and must place it or remove it.
  return fs::path(name);
}

std::mutex g_hooks_mutex;
CaptureFeedbackHook g_feedback;
PostCaptureUploadHook g_upload;
CaptureHistoryHook g_history;

// The hook runs on a copy with the mutex released, so it may take its time or install another hook
// without a deadlock.
void record_in_history(const std::string& path, std::string_view kind, std::size_t size) {
  CaptureHistoryHook history;
  {
    std::lock_guard lock(g_hooks_mutex);
    history = g_history;
  }
  if (history) history(path, kind, size);
}

}  // namespace

void set_capture_feedback_hook(CaptureFeedbackHook hook) {
  std::lock_guard lock(g_hooks_mutex);
  g_feedback = std::move(hook);
}

void set_post_capture_upload_hook(PostCaptureUploadHook hook) {
  std::lock_guard lock(g_hooks_mutex);
  g_upload = std::move(hook);
}

void set_capture_history_hook(CaptureHistoryHook hook) {
  std::lock_guard lock(g_hooks_mutex);
  g_history = std::move(hook);
}

void after_capture_saved(SavedCapture saved, const RgbaImage& image) {
  CaptureFeedbackHook feedback;
  PostCaptureUploadHook upload;
  {
    std::lock_guard lock(g_hooks_mutex);
    feedback = g_feedback;
    upload = g_upload;
  }
  std::promise<void> recorded;
  // Set before the upload hook sees `saved`, so that the upload has a future to wait on.
  saved.in_history = recorded.get_future().share();
  if (upload && saved.settings.capture.uploadToCloudAfterCapture) {
    upload(saved);  // queued: it waits for the history entry on a thread of its own
  }
  record_in_history(saved.path, saved.kind, saved.size_bytes);
  // Becomes ready even when no history hook is installed; otherwise a waiting upload would never
  // go on.
  recorded.set_value();
  if (feedback) feedback(saved, image);
}

Result<RgbaImage> decode_capture_image(std::string_view bytes) {
  // Wraps the caller's bytes without copying them, so they must stay valid until the read below is
  // done.
  QByteArray data = QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  const QSize size = reader.size();
  if (!size.isValid()) return AppError::other(reader.errorString().toStdString());
  // The sign is checked first, so the unsigned casts see positive values only. 20000x5000 is
  // exactly 100 million pixels and passes; 20000x5001 is refused.
  if (size.width() <= 0 || size.height() <= 0 || std::uint32_t(size.width()) > kMaxCaptureSide ||
      std::uint32_t(size.height()) > kMaxCaptureSide ||
      std::uint64_t(size.width()) * std::uint64_t(size.height()) > kMaxCapturePixels) {
    return AppError::other("image of " + std::to_string(size.width()) + "x" + std::to_string(size.height()) +
                           " pixels is larger than a capture can be");
  }
  // The limit is in whole megabytes: 400,000,000 / 1,048,576 gives 381, which is short of the
  // largest allowed image, so one is added.
  reader.setAllocationLimit(int(kMaxCapturePixels * 4 / (1024 * 1024)) + 1);
  QImage decoded = reader.read();
  if (decoded.isNull()) return AppError::other(reader.errorString().toStdString());
  decoded = decoded.convertToFormat(QImage::Format_RGBA8888);
  RgbaImage image{std::uint32_t(decoded.width()), std::uint32_t(decoded.height()), {}};
  image.pixels.resize(std::size_t{image.width} * image.height * 4);
  // Copied by scan line, so the result is tightly packed, as as_qimage expects, whatever stride Qt
  // uses.
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::memcpy(&image.pixels[std::size_t{y} * image.width * 4], decoded.constScanLine(int(y)),
                std::size_t{image.width} * 4);
  }
  return image;
}

Result<std::string> encode_capture_image(const RgbaImage& image, const CaptureSettings& capture) {
  const bool jpeg = capture.imageExtension == "jpg";
  // Any extension other than "jpg" and "webp" is encoded as PNG.
  if (!jpeg && capture.imageExtension != "webp") {
    // "standard" keeps the layout the image came in: ours is always RGBA.
    const std::string& depth = capture.pngColorDepth;
    // "bpp24" drops the alpha even of a transparent image, "automatic" only that of an opaque one;
    // other values keep it.
    const bool rgb = depth == "bpp24" || (depth == "automatic" && fully_opaque(image));
    return encode_png(image, {.drop_alpha = rgb, .dots_per_meter = as_qimage(image).dotsPerMeterX()});
  }
  // JPEG drops the alpha; Qt's WebP writer encodes lossless at quality 100.
  const QImage layout = jpeg ? as_qimage(image).convertToFormat(QImage::Format_RGB888) : as_qimage(image).copy();
  const char* format = jpeg ? "jpeg" : "webp";
  // Out-of-range settings are pulled in: 0 becomes 1, 250 becomes 100.
  const int quality = jpeg ? int(std::clamp<std::uint32_t>(capture.imageQuality, 1, 100)) : 100;
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  writer.setQuality(quality);
  if (!writer.write(layout)) return AppError::other(writer.errorString().toStdString());
  return std::string(out.constData(), std::size_t(out.size()));
}

Result<std::optional<SavedCapture>> save_capture_image(const RgbaImage& image, std::string_view capture_kind) {
  // A copy, so settings changed while the prompt is open do not affect this save. `capture` refers
  // into it.
  AppSettings settings = app_state().current_settings.get();
  const CaptureSettings& capture = settings.capture;
  auto dir = resolve_capture_save_dir(save_folder_rule(capture));
  if (!dir) return dir.error();
  const SaveTarget target{dir->folder, sanitize_file_name(expand_file_name_pattern(capture.fileNamePattern, dir->instant)),
                          capture.imageExtension};
  auto action = file_exists_action_from_str(capture.fileExistsAction);
  // An unrecognised setting falls back to asking the user.
  auto chosen = resolve_target_path(target, action ? *action : FileExistsAction::Ask);
  if (!chosen) return chosen.error();
  // A skipped save is a success without a value, and returns before any folder is created or
  // anything encoded.
  if (!*chosen) return std::optional<SavedCapture>();
  const TargetPath& where = **chosen;

  std::error_code ec;
  fs::create_directories(where.path.parent_path(), ec);
  if (ec) return AppError::other(ec.message());
  // Encoded before the temporary file exists, so an encoder error leaves no file to remove.
  auto bytes = encode_capture_image(image, capture);
  if (!bytes) return bytes.error();
  auto temp = write_temp_file(where.path.parent_path(), *bytes);
  if (!temp) return temp.error();
  // The final path can differ from the planned one, so the code below reports `*placed`.
  auto placed = place_file(*temp, where, target);
  if (!placed) {
    ::unlink(temp->c_str());
    return AppError::other(placed.error().detail());
  }

  const std::string path_text = path_to_text(*placed);
  std::optional<std::string> kept;
  if (const auto file = kept_existing_file(where, *placed)) kept = path_to_text(*file);
  // The image at once, upload or not: an upload's link replaces it when it comes.
  std::shared_ptr<const ClipboardImageTaken> on_clipboard;
  if (capture.copyToClipboard) on_clipboard = put_image_on_clipboard(image_as_saved(image, *bytes, capture), png_bytes(*bytes));
  // `settings` is moved away here, so `capture` must not be read after this point. `in_history`
  // stays without a state until after_capture_saved fills it; waiting on it earlier is invalid.
  return std::optional<SavedCapture>(SavedCapture{.settings = std::move(settings),
                                                  .path = path_text,
                                                  .existing_file_kept = std::move(kept),
                                                  .image_on_clipboard = std::move(on_clipboard),
                                                  .kind = std::string(capture_kind),
                                                  .size_bytes = bytes->size(),
                                                  .in_history = {}});
}

std::shared_ptr<const ClipboardImageTaken> copy_image_file_to_clipboard(std::string_view bytes) {
  const QImage image = QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()), int(bytes.size()));
  if (image.isNull()) return nullptr;
  return put_image_on_clipboard(image.convertToFormat(QImage::Format_RGBA8888), png_bytes(bytes));
}

}  // namespace pixtrove
