/*
 * Hides a window and blocks until it is gone or a time limit has passed, in two calls: the first
 * hands over the moment of the hide and the watch, the second waits on both.
 */
#include "windows/watched_hide.h"

#include <QWidget>

#include <thread>

#include "core/logging.h"
#include "platform/screen_grab.h"

namespace pixtrove {
namespace {

constexpr std::string_view kTarget = "pixtrove::windows::watched_hide";

// The hidden window is off the screen this long after its hide at the latest.
constexpr auto kHideBound = std::chrono::milliseconds(120);

}  // namespace

WatchedHide hide_watched(QWidget* window, const DesktopRect& area) {
  auto leave = platform::WindowLeaveWatch::start(std::uintptr_t(window->winId()),
                                                 {area.x, area.y, area.width, area.height});
  window->hide();
  platform::sync_application_display();
  return {std::chrono::steady_clock::now(), std::move(leave)};
}

void wait_until_left(const WatchedHide& hide) {
  // Counted from the hide, not from this call: a caller that arrives 50 ms later waits at most 70
  // ms more.
  const auto bound = hide.at + kHideBound;
  const bool seen = hide.leave && hide.leave->wait_gone(bound);
  // Also covers a missing watch; a bound already past returns at once.
  if (!seen) std::this_thread::sleep_until(bound);
  log::debug(kTarget, "window off the screen {} us after its hide ({})",
             std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - hide.at).count(),
             seen ? "seen" : "waited the bound");
}

}  // namespace pixtrove
