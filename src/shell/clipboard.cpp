/*
 * Puts text or an image on the system clipboard through one helper, which runs the write on the
 * main thread and waits for it. The result is false when there was no clipboard to write to.
 */
#include "shell/clipboard.h"

#include <QBuffer>
#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <functional>

#include "core/runtime.h"

namespace pixtrove::shell {
namespace {

bool on_clipboard(const std::function<void(QClipboard&)>& write) {
  bool written = false;
  runtime::run_on_main_and_wait([&] {
    // Without a GUI application there is no clipboard, so written stays false. The captured
    // references stay valid because the caller waits.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return;
    write(*clipboard);
    written = true;
  });
  return written;
}

}  // namespace

bool set_clipboard_text(const std::string& text) {
  return on_clipboard([&](QClipboard& c) { c.setText(QString::fromStdString(text), QClipboard::Clipboard); });
}

bool set_clipboard_image(const QImage& image) {
  if (image.isNull()) return false;
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  // Encoded before the hop, so a call from another thread does not hold up the main one.
  if (!image.save(&buffer, "PNG")) return false;
  return on_clipboard([&](QClipboard& c) {
    auto* data = new QMimeData;
    data->setData("image/png", png);
    data->setImageData(image);
    // The clipboard takes ownership of data, so it is not deleted here.
    c.setMimeData(data, QClipboard::Clipboard);
  });
}

}  // namespace pixtrove::shell
