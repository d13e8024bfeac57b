#pragma once
// The progress bar that docks and task managers draw on the app's launcher (KDE's
// task manager, Dash to Dock, Plank): the counterpart here of a taskbar button's
// progress.
#include <optional>

namespace pixtrove::platform {

// The desktop entry the launcher belongs to, as the install script names it.
inline constexpr const char* kDesktopEntryId = "pixtrove.desktop";

// Shows `fraction` (clamped to 0..1) on the launcher; nothing takes the bar away.
// Any thread. False when there is no session bus or the message could not be sent.
bool set_launcher_progress(std::optional<double> fraction);

}  // namespace pixtrove::platform
