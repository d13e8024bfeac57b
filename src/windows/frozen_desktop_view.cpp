#include "windows/frozen_desktop_view.h"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>

namespace pixtrove {

FrozenDesktopView::FrozenDesktopView(QWidget* window, bool cover) : QWidget(window) {
  // Every pixel is painted: nothing under it needs drawing first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  setGeometry(window->rect());
  window->installEventFilter(this);
  if (!cover) {
    lower();
    return;
  }
  hide();
  rest_.setSingleShot(true);
  // Long enough for the toolbar's frame to reach the screen first, short beside a
  // person's first drag after seeing the overlay.
  rest_.setInterval(120);
  connect(&rest_, &QTimer::timeout, this, &QWidget::hide);
}

void FrozenDesktopView::cover(const QRect& open) {
  rest_.stop();
  open_only(open);
  raise();
  show();
}

void FrozenDesktopView::uncover(const QRect& first) {
  const QRect hole = first & rect();
  if (hole.isEmpty()) {
    rest_.stop();
    hide();
    return;
  }
  open_only(hole);
  rest_.start();
}

void FrozenDesktopView::open_only(const QRect& hole) {
  // The picture under the page fills the hole.
  if (hole.isEmpty()) clearMask();
  else setMask(QRegion(rect()).subtracted(hole));
}

void FrozenDesktopView::set_picture(const RgbaImage& desktop) {
  // RGBX: the pad alpha is ignored, so areas outside the monitors show black as the
  // page did, and drawing is a plain swizzle into the window's format.
  picture_ = QImage(desktop.pixels.data(), int(desktop.width), int(desktop.height), int(desktop.width) * 4,
                    QImage::Format_RGBX8888);
  picture_.setDevicePixelRatio(devicePixelRatioF());
  update();
}

void FrozenDesktopView::clear() {
  picture_ = QImage();
  update();
}

void FrozenDesktopView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  if (picture_.isNull()) {
    painter.fillRect(event->rect(), Qt::black);
    return;
  }
  const qreal dpr = picture_.devicePixelRatio();
  const QRect shown = event->rect() & QRectF(QPointF(0, 0), QSizeF(picture_.size()) / dpr).toAlignedRect();
  painter.drawImage(QRectF(shown), picture_, QRectF(QPointF(shown.topLeft()) * dpr, QSizeF(shown.size()) * dpr));
  // Whatever the picture does not reach (a window larger than the desktop grabbed).
  for (const QRect& rest : QRegion(event->rect()).subtracted(shown)) painter.fillRect(rest, Qt::black);
}

bool FrozenDesktopView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  return QWidget::eventFilter(watched, event);
}

}  // namespace pixtrove
