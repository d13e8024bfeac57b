#include "app/startup_reveal.h"

#include <QWidget>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "app/clock.h"
#include "app/main_window.h"
#include "app/process_arguments.h"
#include "app/tray.h"
#include "core/events.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "shell/plugins.h"
#include "shell/window_ops.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

constexpr const char* kTarget = "pixtrove_client_lib::commands::app_info";
std::atomic<bool> g_startup_reveal_done{false};

RevealFacts current_facts() {
  RevealFacts facts;
  facts.now_ms = unix_time_ms();
  facts.tray_icon_shown = tray_icon_shown();
  facts.process_args = process_arguments();
  auto& state = app_state();
  // Lock order: the settings (read), then the token, then the expiry.
  state.current_settings.read([&](const AppSettings& s) {
    facts.tray_icon_shown = facts.tray_icon_shown && s.general.showTrayIcon;
    facts.start_minimized_to_tray = s.general.startMinimizedToTray;
    facts.launch_at_login = s.general.launchAtLogin;
    facts.launch_at_login_minimized = s.general.launchAtLoginMinimized;
    facts.has_token = state.session_access_token.get().has_value();
    facts.expires_at_ms = state.session_expires_at.get();
  });
  return facts;
}

std::chrono::milliseconds fallback_delay() {
  if (const char* text = std::getenv("PIXTROVE_TEST_REVEAL_FALLBACK_MS")) {
    char* end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && ms >= 0) return std::chrono::milliseconds(ms);
  }
  return kRevealFallbackDelay;
}

}  // namespace

bool startup_keeps_window_hidden(const RevealFacts& f) {
  const bool session_valid =
      f.has_token && (!f.expires_at_ms || f.now_ms < *f.expires_at_ms - kRevealSessionMarginMs);
  const bool autostart_minimized =
      std::find(f.process_args.begin(), f.process_args.end(), shell::kAutostartArgument) != f.process_args.end() &&
      f.launch_at_login && f.launch_at_login_minimized;
  return session_valid && f.tray_icon_shown && (f.start_minimized_to_tray || autostart_minimized);
}

void reveal_main_window() {
  if (startup_keeps_window_hidden(current_facts())) return;
  runtime::run_on_main_and_wait([] {
    if (QWidget* window = main_window()) shell::show_and_focus(window);
  });
}

void app_startup_reveal() {
  g_startup_reveal_done = true;
  reveal_main_window();
}

void arm_startup_reveal_fallback() {
  const auto delay = fallback_delay();
  runtime::run_after(delay, [delay] {
    // Test and set in one step, so the fallback acts at most once.
    if (g_startup_reveal_done.exchange(true)) return;
    log::warn(kTarget, "Startup reveal fallback: frontend did not finish bootstrap within {} ms", delay.count());
    (void)emit_empty_event("startup-reveal-fallback");
    reveal_main_window();
  });
}

}  // namespace pixtrove
