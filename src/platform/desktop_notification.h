#pragma once
// A desktop notification through the session bus (org.freedesktop.Notifications).
#include <string>

namespace pixtrove::platform {

// Waits at most a few seconds for the notification server; false when there is none
// or it refused.
bool show_desktop_notification(const std::string& summary, const std::string& body);

}  // namespace pixtrove::platform
