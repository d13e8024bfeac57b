#include "app/window_events.h"

#include <QCoreApplication>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/main_window.h"
#include "app/tray.h"
#include "core/events.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/test_timing.h"
#include "services/account/session_refresh.h"
#include "services/presence/presence.h"
#include "services/settings/settings_store.h"
#include "services/settings/shortcut_service.h"
#include "services/screen_recording/video_recording.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

constexpr const char* kRootTarget = "pixtrove_client_lib";
// How long quitting waits for a running recording to be finished and saved. Past it
// the work folder stays, and the next start's recovery saves the recording.
constexpr std::chrono::seconds kRecordingFinishWait{30};
// Shortcuts that another program held are tried again this often while any is inactive.
constexpr std::chrono::milliseconds kInactiveShortcutRetry{60000};

std::atomic<bool> g_quitting{false};

std::atomic<std::uint64_t> g_bounds_save_generation{0};
std::atomic<int> g_announced_maximized{-1};
std::mutex g_exit_code_mutex;
std::optional<int> g_exit_code;

bool remembers_bounds(const GeneralSettings& g) { return g.rememberWindowPosition || g.rememberWindowSize; }

// Main thread. Nothing when the window is gone, nothing to remember, or its frame unknown.
std::optional<WindowBounds> query_bounds_to_store() {
  QWidget* window = main_window();
  if (!window) return std::nullopt;
  const bool remember =
      app_state().current_settings.read([](const AppSettings& s) { return remembers_bounds(s.general); });
  if (!remember) return std::nullopt;
  const QPoint pos = shell::outer_position_physical(window);
  const QSize size = shell::outer_size_physical(window);
  if (size.width() <= 0 || size.height() <= 0) return std::nullopt;
  return WindowBounds{pos.x(), pos.y(), static_cast<std::uint32_t>(size.width()),
                      static_cast<std::uint32_t>(size.height())};
}

// Like every writer of the settings file: the save lock is held from the change of
// the record to the end of its save, so an older record never overwrites a newer one.
void store_bounds(const WindowBounds& bounds) {
  std::lock_guard save_turn(settings_save_lock());
  auto& state = app_state();
  const AppSettings copy = state.current_settings.update([&](AppSettings& s) {
    s.general.windowBounds = bounds;
    return clone_app_settings(s);
  });
  const auto path = state.settings_path.get();
  if (!path) return;
  (void)save_settings(*path, copy);
}

std::string exit_code_text() {
  std::lock_guard lock(g_exit_code_mutex);
  return g_exit_code ? fmt::format("Some({})", *g_exit_code) : std::string("None");
}

std::chrono::milliseconds recording_finish_wait() {
  return test_env_ms("PIXTROVE_TEST_QUIT_RECORDING_WAIT_MS", kRecordingFinishWait);
}

void cleanup(std::chrono::milliseconds recording_wait) {
  stop_recording_for_shutdown(recording_wait);
  unregister_all_shortcuts();
  clear_presence_on_exit();
  std::this_thread::sleep_for(kShutdownWait);
}

// The quit roads have finished the recording already; a recording still ending here
// is past its bound, so the main thread waits only briefly and its folder stays.
void on_exit_requested() {
  log::info(kRootTarget, "Exit requested (code: {})", exit_code_text());
  cleanup(kShutdownWait);
  log::info(kRootTarget, "App is exiting...");
}

}  // namespace

bool close_hides_to_tray(const GeneralSettings& general, bool tray_shown) {
  return general.showTrayIcon && tray_shown && general.mainWindowCloseAction == "hide_to_tray";
}

void save_main_window_bounds() {
  std::optional<WindowBounds> bounds;
  runtime::run_on_main_and_wait([&] { bounds = query_bounds_to_store(); });
  if (!bounds) return;
  runtime::spawn([b = *bounds] { store_bounds(b); });
}

void schedule_bounds_save() {
  const std::uint64_t generation = ++g_bounds_save_generation;
  runtime::run_after(kBoundsSaveQuiet, [generation] {
    // A later move or resize started its own wait; only the last one of a burst saves.
    if (g_bounds_save_generation.load() != generation) return;
    save_main_window_bounds();
  });
}

// A shortcut another program held may be free by the time the user comes back.
void retry_inactive_shortcuts_soon() {
  if (app_state().shortcut_failures.get().empty()) return;
  runtime::spawn([] { retry_inactive_shortcuts(); });
}

bool on_main_window_event(const shell::WindowEvent& event) {
  switch (event.kind) {
    case shell::WindowEventKind::Moved:
    case shell::WindowEventKind::Resized:
      schedule_bounds_save();
      return false;
    case shell::WindowEventKind::FocusGained:
      throttled_resume_refresh();
      retry_inactive_shortcuts_soon();
      return false;
    case shell::WindowEventKind::MaximizedChanged:
      announce_maximized(event.maximized);
      return false;
    case shell::WindowEventKind::CloseRequested:
      break;
  }
  save_main_window_bounds();
  const GeneralSettings general =
      app_state().current_settings.read([](const AppSettings& s) { return clone_general_settings(s.general); });
  if (close_hides_to_tray(general, tray_icon_shown())) {
    if (QWidget* window = main_window()) window->hide();
    return true;
  }
  quit_app(0);
  return false;
}

void install_lifecycle_hooks() {
  if (QWidget* window = main_window()) shell::watch_window_events(window, on_main_window_event);
  start_inactive_shortcut_retries(test_env_ms("PIXTROVE_TEST_SHORTCUT_RETRY_MS", kInactiveShortcutRetry));
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, on_exit_requested);
}

void shutdown_cleanup() { cleanup(recording_finish_wait()); }

void quit_app(int code) {
  if (g_quitting.exchange(true)) return;
  // The recording's save needs the main thread (its events, a file-exists question),
  // so the wait for it runs beside the event loop.
  std::thread([code] {
    shutdown_cleanup();
    request_app_exit(code);
  }).detach();
}

void request_app_exit(int code) {
  {
    std::lock_guard lock(g_exit_code_mutex);
    g_exit_code = code;
  }
  runtime::post_to_main([code] { QCoreApplication::exit(code); });
}

void announce_maximized(bool maximized) {
  if (g_announced_maximized.exchange(maximized ? 1 : 0) == (maximized ? 1 : 0)) return;
  (void)emit_app_event("window-maximized", maximized);
}

}  // namespace pixtrove
