#pragma once
// What kind of graphical session the app runs in. The grabs, the shortcuts and the
// recording go through X11: under Wayland the app runs on XWayland, which shows it
// only the X programs' windows and leaves the rest of the screen black.
#include <string_view>

namespace pixtrove::platform {

// Wayland by the session's own variables: XDG_SESSION_TYPE "wayland", or
// WAYLAND_DISPLAY set. Pure, for tests.
bool is_wayland_session(std::string_view session_type, std::string_view wayland_display);

// The same for this process's environment as it started.
bool running_on_wayland();

}  // namespace pixtrove::platform
