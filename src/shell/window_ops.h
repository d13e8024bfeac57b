#pragma once
// Operations on our top-level windows, in the units the back end speaks: outer
// frame, physical pixels. Every function here runs on the main thread.
#include <QRect>

#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace pixtrove::shell {

// The top-level window with this label, or nullptr.
QWidget* find_top_level_window(const std::string& label);

QPoint outer_position_physical(const QWidget* window);
QSize outer_size_physical(const QWidget* window);
void move_outer_physical(QWidget* window, QPoint position);
void resize_outer_physical(QWidget* window, QSize size);
void center_on_screen(QWidget* window);

// Shows the window and gives it the keyboard focus (raised, activated).
void show_and_focus(QWidget* window);
// The same for a window that may be minimised: restored from minimised first.
void restore_show_and_focus(QWidget* window);

// Whole monitors (not work areas) in physical pixels, in the system's order.
std::vector<QRect> monitor_rects_physical();

enum class WindowEventKind { Moved, Resized, CloseRequested, FocusGained, MaximizedChanged };

struct WindowEvent {
  WindowEventKind kind;
  bool maximized = false;  // for MaximizedChanged
};

// Reports the window's events to handler; for CloseRequested the handler answers
// whether the close is prevented. The filter lives as long as the window.
using WindowEventHandler = std::function<bool(const WindowEvent&)>;
void watch_window_events(QWidget* window, WindowEventHandler handler);

}  // namespace pixtrove::shell
