#pragma once
// The frozen desktop drawn natively in the region overlay: the grab is on screen as
// soon as the window maps, without the page having to load, decode and paint an
// image of the whole desktop first. Raised over the page while the page starts (so
// nothing of an earlier opening shows), lowered under it once it has drawn.
#include <QImage>
#include <QWidget>

#include "services/capture/display_grab.h"

namespace pixtrove {

class FrozenDesktopView : public QWidget {
 public:
  // Starts under every other child of `window` and follows its size.
  explicit FrozenDesktopView(QWidget* window);

  // Shows `desktop` (its pixels are not copied: they must outlive the picture, i.e.
  // stay until clear()), one image pixel per physical screen pixel.
  void set_picture(const RgbaImage& desktop);
  void clear();

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QImage picture_;
};

}  // namespace pixtrove
