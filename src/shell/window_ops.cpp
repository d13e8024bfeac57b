/*
 * Finds, measures, moves, shows and watches top-level windows for callers that count in physical
 * pixels. The measuring and moving functions read the window's current device pixel ratio on each
 * call and convert to or from Qt's logical units with rounding. Watching works through an event
 * filter owned by the window, which turns Qt events into handler calls and lets the handler veto a
 * close.
 */
#include "shell/window_ops.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindowStateChangeEvent>

#include <cmath>

namespace pixtrove::shell {
namespace {

double ratio(const QWidget* window) { return window ? window->devicePixelRatioF() : 1.0; }

// Halves round away from zero: 101 logical at ratio 1.5 is 151.5 and becomes 152, which to_logical
// turns back into 101.
int to_physical(int logical, double dpr) { return static_cast<int>(std::lround(logical * dpr)); }
int to_logical(int physical, double dpr) { return static_cast<int>(std::lround(physical / dpr)); }

class EventFilter : public QObject {
 public:
  EventFilter(QWidget* window, WindowEventHandler handler)
      : QObject(window), handler_(std::move(handler)), maximized_(window->isMaximized()) {}

  // Returning true swallows the event. That happens only for a vetoed close; in the other cases
  // the handler's answer is ignored and Qt carries on.
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* window = qobject_cast<QWidget*>(watched);
    if (!window) return false;
    switch (event->type()) {
      case QEvent::Move:
        handler_({WindowEventKind::Moved});
        break;
      case QEvent::Resize:
        handler_({WindowEventKind::Resized});
        break;
      case QEvent::WindowActivate:
        handler_({WindowEventKind::FocusGained});
        break;
      case QEvent::WindowStateChange:
        // This event also comes for minimising and full screen, so the last known state is
        // compared and only a real change is reported.
        if (window->isMaximized() != maximized_) {
          maximized_ = window->isMaximized();
          handler_({WindowEventKind::MaximizedChanged, maximized_});
        }
        break;
      case QEvent::Close:
        if (handler_({WindowEventKind::CloseRequested})) {
          // Ignoring the event tells Qt that the close was refused; returning true keeps it from
          // the window's own close handling.
          event->ignore();
          return true;
        }
        break;
      default:
        break;
    }
    return false;
  }

 private:
  WindowEventHandler handler_;
  bool maximized_;
};

}  // namespace

QWidget* find_top_level_window(const std::string& label) {
  const auto name = QString::fromStdString(label);
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == name) return w;
  }
  return nullptr;
}

QPoint outer_position_physical(const QWidget* window) {
  const QPoint p = window->frameGeometry().topLeft();
  const double dpr = ratio(window);
  return {to_physical(p.x(), dpr), to_physical(p.y(), dpr)};
}

QSize outer_size_physical(const QWidget* window) {
  const QSize s = window->frameGeometry().size();
  const double dpr = ratio(window);
  return {to_physical(s.width(), dpr), to_physical(s.height(), dpr)};
}

void move_outer_physical(QWidget* window, QPoint position) {
  const double dpr = ratio(window);
  // QWidget::move places the frame's top-left corner of a top-level window.
  window->move(to_logical(position.x(), dpr), to_logical(position.y(), dpr));
}

void resize_outer_physical(QWidget* window, QSize size) {
  const double dpr = ratio(window);
  // QWidget::resize sets the area inside the frame, so the frame's share is taken off. For an
  // outer 800×600 logical with 16×39 of frame, the inside becomes 784×561.
  const QSize frame_extra = window->frameGeometry().size() - window->geometry().size();
  window->resize(to_logical(size.width(), dpr) - frame_extra.width(),
                 to_logical(size.height(), dpr) - frame_extra.height());
}

void center_on_screen(QWidget* window) {
  QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect frame = window->frameGeometry();
  // Centres the whole frame on the full screen, taskbar included, and stays in logical units
  // throughout.
  frame.moveCenter(screen->geometry().center());
  window->move(frame.topLeft());
}

void show_and_focus(QWidget* window) {
  window->show();
  window->raise();
  window->activateWindow();
}

void restore_show_and_focus(QWidget* window) {
  // Clears only the minimised bit, so a window that was maximised before comes back maximised.
  if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  show_and_focus(window);
}

std::vector<QRect> monitor_rects_physical() {
  std::vector<QRect> out;
  for (QScreen* screen : QGuiApplication::screens()) {
    const QRect g = screen->geometry();
    // Each screen is scaled by its own ratio, origin included: 1280 logical pixels at 1.5 become
    // 1920.
    const double dpr = screen->devicePixelRatio();
    out.emplace_back(to_physical(g.x(), dpr), to_physical(g.y(), dpr), to_physical(g.width(), dpr),
                     to_physical(g.height(), dpr));
  }
  return out;
}

void watch_window_events(QWidget* window, WindowEventHandler handler) {
  window->installEventFilter(new EventFilter(window, std::move(handler)));
}

}  // namespace pixtrove::shell
