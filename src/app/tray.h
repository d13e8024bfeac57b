#pragma once
// The tray icon's life by the setting showTrayIcon, its menu and its double click.
#include <nlohmann/json_fwd.hpp>

#include <vector>

#include "shell/tray_icon.h"

namespace pixtrove {

inline constexpr const char* kTrayIconId = "pixtrove-tray";

// Makes the icon's existence match showTrayIcon. Callable from any thread (the
// icon is built on the main thread while the caller waits); never fails visibly.
// Without a tray host it behaves as with the setting off, so a hidden main window
// never becomes unreachable.
void apply_tray();
// The icon is shown now (false without a tray host). Any thread.
bool tray_icon_shown();
// The menu's items with the texts of the interface language's bundle (English where it
// has none).
std::vector<shell::TrayMenuItem> tray_menu_items(const nlohmann::json& bundle);
// Session refresh, then the main window shown and focused.
void show_main_window();

}  // namespace pixtrove
