#include "app/tray.h"

#include <QWidget>

#include <nlohmann/json.hpp>

#include <atomic>

#include "app/main_window.h"
#include "app/window_events.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "services/account/session_refresh.h"
#include "services/settings/locales.h"
#include "shell/tray_icon.h"
#include "shell/window_ops.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

constexpr const char* kTarget = "pixtrove_client_lib::tray";
std::atomic<bool> g_tray_shown{false};
// Every settings save tries the tray again; without a tray host one warning is enough.
bool g_build_failure_logged = false;

void tray_menu_handler(const std::string& item_id) {
  if (item_id == "show") {
    show_main_window();
  } else if (item_id == "quit") {
    quit_app(0);
  }
}

// Turning the icon off must never leave a hidden window without a way back.
void show_hidden_main_window() {
  if (QWidget* window = main_window(); window && !window->isVisible()) window->show();
}

void apply_tray_on_main() {
  const bool wanted = app_state().current_settings.read([](const AppSettings& s) { return s.general.showTrayIcon; });
  if (!wanted) {
    shell::remove_tray_icon(kTrayIconId);
    g_tray_shown = false;
    show_hidden_main_window();
    return;
  }
  const std::string locale = app_state().current_settings.read([](const AppSettings& s) { return s.general.locale; });
  auto menu = tray_menu_items(interface_bundle(locale));
  // A settings save may have changed the language: an existing menu takes the new texts.
  if (shell::tray_icon_exists(kTrayIconId)) {
    shell::set_tray_menu_texts(kTrayIconId, menu);
    return;
  }
  const auto built = shell::create_tray_icon({kTrayIconId, std::move(menu), tray_menu_handler, show_main_window});
  if (!built) {
    if (!g_build_failure_logged) log::warn(kTarget, "Tray build failed: {}", built.error().message());
    g_build_failure_logged = true;
    g_tray_shown = false;
    show_hidden_main_window();
    return;
  }
  g_build_failure_logged = false;
  g_tray_shown = true;
}

}  // namespace

std::vector<shell::TrayMenuItem> tray_menu_items(const nlohmann::json& bundle) {
  return {{"show", bundle_text(bundle, "tray.showWindow", "Show window"), true},
          {"quit", bundle_text(bundle, "tray.quit", "Quit"), true}};
}

void apply_tray() { runtime::run_on_main_and_wait(apply_tray_on_main); }

bool tray_icon_shown() { return g_tray_shown; }

void show_main_window() {
  throttled_resume_refresh();
  runtime::run_on_main_and_wait([] {
    if (QWidget* window = main_window()) shell::show_and_focus(window);
  });
}

}  // namespace pixtrove
