#include "platform/display_session.h"

#include <cstdlib>

namespace pixtrove::platform {

bool is_wayland_session(std::string_view session_type, std::string_view wayland_display) {
  return session_type == "wayland" || !wayland_display.empty();
}

bool running_on_wayland() {
  // Read once: the environment is only ever read after start-up.
  static const bool wayland = [] {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* display = std::getenv("WAYLAND_DISPLAY");
    return is_wayland_session(type ? type : "", display ? display : "");
  }();
  return wayland;
}

}  // namespace pixtrove::platform
