#pragma once
// The frozen desktop drawn natively in the region overlay: the grab is on screen as
// soon as the window maps, without the page having to load, decode and paint an
// image of the whole desktop first. Two of them share the picture's pixels: one
// always under the see-through page, and a cover over it while the page starts (so
// nothing of an earlier opening shows), taken away once the page has drawn.
#include <QImage>
#include <QTimer>
#include <QWidget>

#include "services/capture/display_grab.h"

namespace pixtrove {

class FrozenDesktopView : public QWidget {
 public:
  // Follows the size of `window`; the cover starts hidden over every other child,
  // the other one under them.
  FrozenDesktopView(QWidget* window, bool cover);

  // Shows `desktop` (its pixels are not copied: they must outlive the picture, i.e.
  // stay until clear()), one image pixel per physical screen pixel.
  void set_picture(const RgbaImage& desktop);
  void clear();

  // The cover: over the page while it starts, except within `open` (where the page's
  // last frame is known to show what this opening's first will: its toolbar).
  void cover(const QRect& open);
  // The cover taken away: at once only within `first` (the toolbar), so the window's
  // next frame changes just that area, which reaches a desktop-sized screen (and a
  // compositor) far sooner than a whole new frame; all of it a moment later, when the
  // page may draw elsewhere. An empty `first` takes all of it away at once.
  void uncover(const QRect& first);

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void open_only(const QRect& hole);

  QImage picture_;
  QTimer rest_;
};

}  // namespace pixtrove
