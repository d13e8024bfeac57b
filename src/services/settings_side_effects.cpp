/*
 * Brings the running program in line with the current settings: login autostart, the shared HTTP
 * client's proxy route, and work done by callbacks that other code installs into a small table.
 * One mutex guards the table. A callback has to be installed before the settings are applied,
 * since an empty slot is skipped without a log line.
 */
#include "services/settings_side_effects.h"

#include <array>
#include <mutex>

#include "core/http_client.h"
#include "core/http_proxy_settings.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "platform/autostart.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

constexpr const char* kTarget = "pixtrove_client_lib::services::settings_side_effects";

std::mutex g_hooks_mutex;
std::array<std::function<void()>, 4> g_hooks;

void apply_login_autostart() {
  const bool enabled = app_state().current_settings.read([](const AppSettings& s) { return s.general.launchAtLogin; });
  if (enabled) {
    if (auto error = platform::enable_login_autostart()) log::warn(kTarget, "Autostart enable failed: {}", *error);
  } else {
    if (auto error = platform::disable_login_autostart()) log::warn(kTarget, "Autostart disable failed: {}", *error);
  }
}

void rebuild_http_client_from_settings() {
  // The read lock is held across the rebuild so no newer proxy route is replaced by an older one.
  app_state().current_settings.read(
      [](const AppSettings& s) { rebuild_http_client(proxy_settings_from(s.general)); });
}

}  // namespace

void install_settings_hook(SettingsHook hook, std::function<void()> fn) {
  std::lock_guard lock(g_hooks_mutex);
  // The enum value is the slot index, so a hook numbered 4 or higher makes at() throw until the
  // array grows.
  g_hooks.at(static_cast<std::size_t>(hook)) = std::move(fn);
}

void run_settings_hook(SettingsHook hook) {
  std::function<void()> fn;
  {
    std::lock_guard lock(g_hooks_mutex);
    // Copied under the lock and called after its release, so a callback may install or run hooks
    // itself without deadlocking on the non-recursive mutex.
    fn = g_hooks.at(static_cast<std::size_t>(hook));
  }
  if (fn) fn();
}

void apply_settings_side_effects() {
  run_settings_hook(SettingsHook::ApplyTray);
  apply_login_autostart();
  rebuild_http_client_from_settings();
  run_settings_hook(SettingsHook::PruneBackupsAndLogs);
}

void spawn_dashcam_stop() {
  runtime::spawn([] { run_settings_hook(SettingsHook::StopDashcamRecording); });
}

}  // namespace pixtrove
