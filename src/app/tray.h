#pragma once
// The tray icon's life by the setting showTrayIcon, its menu and its double click.
namespace pixtrove {

inline constexpr const char* kTrayIconId = "pixtrove-tray";

// Makes the icon's existence match showTrayIcon. Callable from any thread (the
// icon is built on the main thread while the caller waits); never fails visibly.
// Without a tray host it behaves as with the setting off, so a hidden main window
// never becomes unreachable.
void apply_tray();
// The icon is shown now (false without a tray host). Any thread.
bool tray_icon_shown();
// Session refresh, then the main window shown and focused.
void show_main_window();

}  // namespace pixtrove
