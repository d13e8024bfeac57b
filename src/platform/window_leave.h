#pragma once
// Knowing when a window of ours has left the screen after its hide, so that a grab
// right after it shows what was under it: the display server has taken the window
// (and any frame a window manager put round it) off the screen, and where a
// compositor draws the screen, it has drawn the area since.
#include <chrono>
#include <cstdint>
#include <memory>

namespace pixtrove::platform {

struct ScreenArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class WindowLeaveWatch {
 public:
  // Starts watching the shown native window `window` before it is hidden, for the
  // part `area` of the screen (root coordinates) that a grab will read. Null when
  // there is no display connection.
  static std::unique_ptr<WindowLeaveWatch> start(std::uintptr_t window, ScreenArea area);

  virtual ~WindowLeaveWatch() = default;

  // After the hide was sent: waits until the window has left the area, at most
  // until `deadline`. Whether it saw it leave (false: the deadline came first, or
  // the desktop could not tell).
  virtual bool wait_gone(std::chrono::steady_clock::time_point deadline) = 0;
};

}  // namespace pixtrove::platform
