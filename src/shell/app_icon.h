#pragma once
// The app's icon for its windows and its tray entry.
#include <QIcon>

namespace pixtrove::shell {

// The configuration's default window icon together with the other sizes packed
// under /assets/icons/, so the window manager and the tray each take a sharp one.
// Null when the configuration names no icon, or before the configuration exists.
QIcon app_icon();

}  // namespace pixtrove::shell
