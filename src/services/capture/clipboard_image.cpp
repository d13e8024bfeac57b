/*
 * Puts a picture on the clipboard and notes when it is first asked for. put_image_on_clipboard
 * creates a note shared between its caller and the clipboard's data, so the note lasts as long as
 * either of them holds it. A request for an image format reaches retrieveData, which marks the
 * note and wakes threads blocked in wait_taken.
 */
#include "services/capture/clipboard_image.h"

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>

#include "core/runtime.h"

namespace pixtrove {

void ClipboardImageTaken::mark_taken() {
  {
    std::lock_guard lock(mutex_);
    taken_ = true;
  }
  changed_.notify_all();
}

bool ClipboardImageTaken::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

bool ClipboardImageTaken::wait_taken(std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  // The deadline counts from put_at_, not from this call: with a bound of 500 ms and a call 200 ms
  // after the put, at most 300 ms remain. The predicate covers a mark made earlier and spurious
  // wake-ups.
  return changed_.wait_until(lock, put_at_ + bound, [&] { return taken_; });
}

WatchedImageMimeData::WatchedImageMimeData(const QImage& image, const std::string& png,
                                           std::shared_ptr<ClipboardImageTaken> taken)
    : taken_(std::move(taken)) {
  setImageData(image);
  if (!png.empty()) setData(QStringLiteral("image/png"), QByteArray(png.data(), qsizetype(png.size())));
}

QVariant WatchedImageMimeData::retrieveData(const QString& mime_type, QMetaType preferred) const {
  // A list of targets is no copy; a request for the picture in any form is.
  if (mime_type.startsWith(QLatin1String("image/")) || mime_type == QLatin1String("application/x-qt-image")) {
    taken_->mark_taken();
  }
  return QMimeData::retrieveData(mime_type, preferred);
}

std::shared_ptr<ClipboardImageTaken> put_image_on_clipboard(const QImage& image, const std::string& png) {
  if (image.isNull() || !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return nullptr;
  auto taken = std::make_shared<ClipboardImageTaken>();
  bool copied = false;
  runtime::run_on_main_and_wait([&] {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
      clipboard->setMimeData(new WatchedImageMimeData(image, png, taken), QClipboard::Clipboard);
      taken->put_at_ = std::chrono::steady_clock::now();
      copied = true;
    }
  });
  return copied ? taken : nullptr;
}

}  // namespace pixtrove
