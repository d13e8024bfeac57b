#include "app/startup_reveal.h"

#include <QCoreApplication>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "app/main_window.h"
#include "app/tray.h"
#include "core/events.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "shell/window_ops.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

constexpr const char* kTarget = "pixtrove_client_lib::commands::app_info";
std::atomic<bool> g_startup_reveal_done{false};

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::vector<std::string> process_args() {
  std::vector<std::string> out;
  if (!QCoreApplication::instance()) return out;
  for (const QString& a : QCoreApplication::arguments()) out.push_back(a.toStdString());
  return out;
}

RevealFacts current_facts() {
  RevealFacts facts;
  facts.now_ms = now_ms();
  facts.tray_icon_shown = tray_icon_shown();
  facts.process_args = process_args();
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
      std::find(f.process_args.begin(), f.process_args.end(), kAutostartArgument) != f.process_args.end() &&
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
    if (g_startup_reveal_done.load()) return;
    log::warn(kTarget, "Startup reveal fallback: frontend did not finish bootstrap within {} ms", delay.count());
    (void)emit_empty_event("startup-reveal-fallback");
    reveal_main_window();
    g_startup_reveal_done = true;
  });
}

}  // namespace pixtrove
