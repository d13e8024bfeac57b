#pragma once
// Hiding a window of ours right before a grab: the grab waits until the window has
// left the screen, so it shows what was under it.
#include <chrono>
#include <memory>

#include "platform/window_leave.h"
#include "services/capture/display_grab.h"

class QWidget;

namespace pixtrove {

// A hide, and the watch that tells when the window has left the screen.
struct WatchedHide {
  std::chrono::steady_clock::time_point at;
  std::unique_ptr<platform::WindowLeaveWatch> leave;
};

// Main thread. The watch starts before the hide, so it sees the window go; `area`
// is the part of the screen the grab reads.
WatchedHide hide_watched(QWidget* window, const DesktopRect& area);

// Until the hidden window has left the screen: as soon as the desktop tells, else
// the whole bound after the hide.
void wait_until_left(const WatchedHide& hide);

}  // namespace pixtrove
