/*
 * Carries the current settings to login autostart and the shared HTTP client directly, and to
 * other subsystems through a mutex-guarded table of functions indexed by SettingsHook. Owners fill
 * the table at start-up, and an empty slot makes its step do nothing. Failures of the direct steps
 * end in the log, so callers get no result to check.
 */
#include "services/settings/settings_side_effects.h"

#include <array>
#include <mutex>

#include "core/http_client.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "model/http_proxy_settings.h"
#include "platform/autostart.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

constexpr const char* kTarget = "pixtrove_client_lib::services::settings_side_effects";

std::mutex g_hooks_mutex;
// Sized from the last enumerator: StopDashcamRecording is 3, which gives four slots. An enumerator
// added after it must replace it here, or `at` throws for the new hook.
std::array<std::function<void()>, static_cast<std::size_t>(SettingsHook::StopDashcamRecording) + 1> g_hooks;

void apply_login_autostart() {
  const bool enabled = app_state().current_settings.read([](const AppSettings& s) { return s.general.launchAtLogin; });
  if (enabled) {
    if (auto error = platform::enable_login_autostart()) log::warn(kTarget, "Autostart enable failed: {}", *error);
  } else {
    if (auto error = platform::disable_login_autostart()) log::warn(kTarget, "Autostart disable failed: {}", *error);
  }
}

// The requested route for the log, password masked.
std::string route_text(const ProxySettings& proxy) {
  switch (proxy.mode) {
    case ProxyMode::None: return "none";
    case ProxyMode::Auto: return "auto";
    case ProxyMode::Manual: break;
  }
  auto url = proxy_url_text(proxy);
  return url ? "manual " + *url : "manual (" + url.error().message() + ")";
}

void rebuild_http_client_from_settings() {
  // The read lock is held across the rebuild so no newer proxy route is replaced by an older one.
  const ProxySettings proxy = app_state().current_settings.read([](const AppSettings& s) {
    ProxySettings p = proxy_settings_from(s.general);
    rebuild_http_client(p);
    return p;
  });
  // One line per change, so proxy trouble can be traced in the log.
  static std::mutex last_mutex;
  // Starts empty, which no route text equals, so the first rebuild is logged too.
  static std::string last_route;
  const std::string route = route_text(proxy);
  std::lock_guard lock(last_mutex);
  if (route != last_route) log::info(kTarget, "HTTP client proxy settings: {}", route);
  last_route = route;
}

}  // namespace

void install_settings_hook(SettingsHook hook, std::function<void()> fn) {
  std::lock_guard lock(g_hooks_mutex);
  g_hooks.at(static_cast<std::size_t>(hook)) = std::move(fn);
}

void run_settings_hook(SettingsHook hook) {
  std::function<void()> fn;
  {
    std::lock_guard lock(g_hooks_mutex);
    // Copied under the lock and called after its release, so a hook may install or run hooks
    // itself without deadlocking on this non-recursive mutex.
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
  // The hook is looked up when the task runs, not when it is queued.
  runtime::spawn_waiting([] { run_settings_hook(SettingsHook::StopDashcamRecording); });
}

}  // namespace pixtrove
