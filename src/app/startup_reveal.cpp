#include "app/startup_reveal.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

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
#include "windows/region_overlay_window.h"

namespace pixtrove {
namespace {

constexpr const char* kTarget = "pixtrove_client_lib::commands::app_info";
std::atomic<bool> g_startup_reveal_done{false};

// A window manager that never maps the window must not keep the waiting work back for good.
constexpr int kExposeWaitMs = 2000;

std::mutex g_after_reveal_mutex;
bool g_reveal_over = false;
std::vector<std::function<void()>> g_after_reveal;

void finish_reveal() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(g_after_reveal_mutex);
    if (g_reveal_over) return;
    g_reveal_over = true;
    tasks.swap(g_after_reveal);
  }
  for (auto& task : tasks) task();
}

// Ends the reveal at the window's first expose after show(): from then on it is on screen.
class ExposeWatch : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
      finish_reveal();
      deleteLater();
    }
    return false;
  }
};

void finish_reveal_once_exposed(QWidget* window) {
  QWindow* handle = window->windowHandle();
  if (!handle || handle->isExposed()) {
    finish_reveal();
    return;
  }
  handle->installEventFilter(new ExposeWatch(handle));
  QTimer::singleShot(kExposeWaitMs, qApp, finish_reveal);
}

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
  if (startup_keeps_window_hidden(current_facts())) {
    finish_reveal();
    return;
  }
  runtime::run_on_main_and_wait([] {
    QWidget* window = main_window();
    if (!window) {
      finish_reveal();
      return;
    }
    if (QWidget* capture = shown_capture_window()) {
      // The page asks late (its start-up takes seconds on a busy machine, and runs
      // again after a reload): a capture window opened meanwhile keeps the keyboard,
      // or Escape and the arrows would go to the main page. The window manager may
      // focus a window it maps, so the capture window asks for the keyboard again.
      window->show();
      capture->activateWindow();
    } else {
      shell::show_and_focus(window);
    }
    finish_reveal_once_exposed(window);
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

void after_startup_reveal(std::function<void()> task) {
  {
    std::lock_guard lock(g_after_reveal_mutex);
    if (!g_reveal_over) {
      g_after_reveal.push_back(std::move(task));
      return;
    }
  }
  task();
}

}  // namespace pixtrove
