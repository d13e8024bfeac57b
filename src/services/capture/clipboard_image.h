#pragma once
// A saved capture's image on the clipboard, and whether anyone has taken it yet. A
// clipboard manager copies a new clipboard as soon as it sees the owner change, so
// the share link that replaces the image waits for that first request (or a short
// bound when nobody asks) instead of a fixed pause.
#include <QImage>
#include <QMimeData>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace pixtrove {

class ClipboardImageTaken;
std::shared_ptr<ClipboardImageTaken> put_image_on_clipboard(const QImage& image, const std::string& png);

class ClipboardImageTaken {
 public:
  void mark_taken();
  bool taken() const;
  // True as soon as the image was asked for; false when `bound` after it went on
  // the clipboard comes first.
  bool wait_taken(std::chrono::milliseconds bound) const;

 private:
  friend std::shared_ptr<ClipboardImageTaken> put_image_on_clipboard(const QImage& image, const std::string& png);
  // Set again once the image is really on the clipboard.
  std::chrono::steady_clock::time_point put_at_ = std::chrono::steady_clock::now();
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool taken_ = false;
};

// The clipboard's data for one image: the QImage for every image target, the saved
// PNG's own bytes for image/png (a paste then needs no encoding on the main
// thread), and a note in `taken` at the first request for any of them.
class WatchedImageMimeData : public QMimeData {
 public:
  WatchedImageMimeData(const QImage& image, const std::string& png, std::shared_ptr<ClipboardImageTaken> taken);

 protected:
  QVariant retrieveData(const QString& mime_type, QMetaType preferred) const override;

 private:
  std::shared_ptr<ClipboardImageTaken> taken_;
};

// Puts the image on the clipboard from the main thread; `png` (may be empty) is
// offered as image/png as it is. Null when there is no clipboard to put it on.
std::shared_ptr<ClipboardImageTaken> put_image_on_clipboard(const QImage& image, const std::string& png);

}  // namespace pixtrove
