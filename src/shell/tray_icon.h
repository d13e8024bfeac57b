#pragma once
// The one tray icon, kept by identity. Main thread only.
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

namespace pixtrove::shell {

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TrayIconSpec {
  std::string id;
  std::vector<TrayMenuItem> menu;
  std::function<void(const std::string& item_id)> on_menu;
  // A double click with any button.
  std::function<void()> on_double_click;
};

// Whether a tray host (a system tray) is running on this desktop.
bool system_tray_available();
// Builds and shows the icon; an error when there is no tray host to show it in.
Status create_tray_icon(const TrayIconSpec& spec);
bool tray_icon_exists(const std::string& id);
// Gives the menu's entries new texts, in the order they were built; other fields stay.
void set_tray_menu_texts(const std::string& id, const std::vector<TrayMenuItem>& menu);
void remove_tray_icon(const std::string& id);

}  // namespace pixtrove::shell
