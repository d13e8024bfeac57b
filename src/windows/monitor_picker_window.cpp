#include "windows/monitor_picker_window.h"

#include <QWebEnginePage>

#include <nlohmann/json.hpp>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "core/logging.h"
#include "core/runtime.h"
#include "platform/screen_grab.h"
#include "model/app_settings.h"
#include "services/capture/x11_session.h"
#include "services/common/capture_debug_log.h"
#include "services/capture/monitor_picker.h"
#include "services/account/oauth_client.h"
#include "services/capture/region_capture.h"
#include "services/settings/locales.h"
#include "shell/scopes.h"
#include "shell/web_window.h"
#include "shell/window_ops.h"
#include "state/app_state.h"
#include "windows/region_overlay_window.h"
#include "windows/watched_hide.h"

namespace pixtrove {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kBootScript = "window.__monitorPickerBoot?.()";

// Refuses a second open while one is grabbing: two opens would grab and place twice.
std::atomic<bool> g_opening{false};

// Read at each opening: the language may have changed since the window was made.
std::string picker_title() { return interface_text("window.monitorPickerTitle", "Select Monitor"); }

config::WindowDefinition monitor_picker_definition() {
  config::WindowDefinition d;
  d.label = kMonitorPickerLabel;
  d.url = "src/monitor-picker.html";
  d.title = picker_title();
  d.width = 800;
  d.height = 600;
  d.visible = false;
  d.decorations = false;
  d.always_on_top = true;
  d.skip_taskbar = true;
  d.resizable = false;
  // The page's own background, so nothing white flashes before it paints.
  d.background_color = {10, 10, 12, 255};
  return d;
}

constexpr const char* kPickerScripts[][2] = {
    {"picker-no-context-menu", "document.addEventListener('contextmenu', e => e.preventDefault(), true);"},
    {"picker-bridge",
     "(function(){var invoke=function(c,a){return window.__APP_SHELL__.core.invoke(c,a);};"
     "window.monitorPicker={getInit:function(){return invoke('monitor_picker_get_init');},"
     "save:function(i){return invoke('monitor_picker_save',{index:i});},"
     "cancel:function(){return invoke('monitor_picker_cancel');}};})();"},
};

QWidget* find_picker() { return shell::find_top_level_window(kMonitorPickerLabel); }

std::optional<fs::path> preview_path() {
  auto cache = overlay_cache_dir();
  if (!cache) return std::nullopt;
  return *cache / kMonitorPickerImageName;
}

// Shows the picker only while its session is open: a picker cancelled or saved
// meanwhile stays hidden. The check runs in the same main-thread task as the show,
// and cancel clears the session before its hide, so the two cannot interleave.
bool show_open_picker() {
  if (!app_state().monitor_picker_session.get()) return false;
  QWidget* w = find_picker();
  if (!w) return false;
  shell::show_and_focus(w);
  return true;
}

// The check and the hide in one main-thread turn; nothing when the picker was not
// visible.
std::optional<WatchedHide> hide_picker_if_visible(const DesktopRect& area) {
  std::optional<WatchedHide> hidden;
  runtime::run_on_main_and_wait([&] {
    if (QWidget* w = find_picker(); w && w->isVisible()) hidden = hide_watched(w, area);
  });
  return hidden;
}

// The frozen desktop is only for the open picker.
void remove_frozen_desktop() {
  if (auto image = preview_path()) {
    std::error_code ec;
    fs::remove(*image, ec);
  }
}

void monitor_picker_fallback_show() {
  runtime::run_after(400ms, [] {
    if (monitor_picker_visible()) return;
    bool exists = false;
    runtime::run_on_main_and_wait([&] { exists = show_open_picker(); });
    if (exists) capture_debug_log("monitor_overlay", "fallback show (400ms after refresh)");
  });
}

nlohmann::json session_detail(const MonitorPickerSession& s) {
  std::size_t previews = 0;
  for (const MonitorTile& t : s.tiles) previews += t.preview_data_url.empty() ? 0 : 1;
  return {{"monitorCount", s.tiles.size()},
          {"hasDesktopPreview", s.desktop_image_path.has_value()},
          {"hasDesktopDataUrl", s.desktop_data_url.has_value()},
          {"tilePreviewCount", previews}};
}

Status open_monitor_picker_unguarded() {
  if (Status x11 = require_x11_session(); !x11) return x11;
  if (!ensure_capture_session()) return Status::success();
  if (auto reason = capture_ui_block_reason()) {
    capture_debug_log("monitor_open", "aborted: capture UI blocked", {{"reason", *reason}});
    return Status::success();
  }
  capture_debug_log("monitor_open", "calling open_monitor_picker");
  capture_debug_log("monitor_overlay", "open_monitor_picker started");

  const DesktopRect rect = virtual_desktop_bounds();
  std::optional<WatchedHide> hidden, preview_hidden;
  Status placed;
  runtime::run_on_main_and_wait([&] {
    // The capture preview is no part of the frozen desktop.
    if (QWidget* preview = shell::find_top_level_window("capture-preview"); preview && preview->isVisible()) {
      preview_hidden = hide_watched(preview, rect);
    }
    QWidget* window = find_picker();
    if (!window) return;
    if (window->isVisible()) hidden = hide_watched(window, rect);
    window->setWindowTitle(QString::fromStdString(picker_title()));
    placed = place_overlay_window(window, rect);
  });
  if (!placed) return placed;
  // The hidden windows must be gone from the screen before the grab.
  for (const auto& h : {&hidden, &preview_hidden}) {
    if (*h) wait_until_left(**h);
  }

  const std::string locale =
      app_state().current_settings.read([](const AppSettings& s) { return s.general.locale; });
  auto cache = overlay_cache_dir();
  if (!cache) return AppError::other(cache.error().message());
  const fs::path image = *cache / kMonitorPickerImageName;
  shell::asset_scope().allow({shell::ScopeEntry::Kind::File, image});

  auto session = build_monitor_picker_session(interface_locale(locale), image);
  if (!session) return session.error();
  capture_debug_log("monitor_overlay", "monitor picker session built", session_detail(*session));
  app_state().monitor_picker_session.set(std::make_shared<MonitorPickerSession>(std::move(*session)));

  bool existed = false;
  Status built;
  runtime::run_on_main_and_wait([&] {
    if (find_picker()) {
      existed = true;
      return;
    }
    auto window = build_monitor_picker_window(rect);
    if (!window) {
      built = window.error();
      return;
    }
    // A new page has not run its script yet: it boots once it has loaded.
    auto* page = static_cast<shell::WebWindow*>(*window)->page();
    QObject::connect(page, &QWebEnginePage::loadFinished, page, [page](bool) {
      page->runJavaScript(QString::fromLatin1(kBootScript));
    }, Qt::SingleShotConnection);
  });
  if (!built) return built;
  if (existed) {
    boot_monitor_picker();
    monitor_picker_fallback_show();
    return Status::success();
  }
  boot_monitor_picker();
  capture_debug_log("monitor_overlay", "new monitor-picker window created");
  return Status::success();
}

}  // namespace

Status open_monitor_picker() {
  if (g_opening.exchange(true)) return Status::success();
  Status opened = open_monitor_picker_unguarded();
  g_opening.store(false);
  return opened;
}

void show_and_focus_monitor_picker() {
  runtime::run_on_main_and_wait([] { (void)show_open_picker(); });
}

void hide_monitor_picker() {
  runtime::run_on_main_and_wait([] {
    if (QWidget* w = find_picker(); w && w->isVisible()) w->hide();
  });
  remove_frozen_desktop();
  release_monitor_picker_memory_after_rest();
}

bool hide_visible_monitor_picker(const DesktopRect& area) {
  const auto hidden = hide_picker_if_visible(area);
  if (!hidden) return false;
  remove_frozen_desktop();
  wait_until_left(*hidden);
  return true;
}

bool monitor_picker_visible() {
  bool visible = false;
  runtime::run_on_main_and_wait([&] {
    if (QWidget* w = find_picker()) visible = w->isVisible();
  });
  return visible;
}

void boot_monitor_picker() { (void)eval_window_script(kMonitorPickerLabel, kBootScript); }

Status precreate_monitor_picker() {
  Status made;
  runtime::run_on_main_and_wait([&] {
    if (find_picker()) return;
    auto built = build_monitor_picker_window(virtual_desktop_bounds());
    if (!built) made = built.error();
  });
  return made;
}

Result<QWidget*> build_monitor_picker_window(const DesktopRect& rect) {
  shell::WebWindow* window = shell::create_window(monitor_picker_definition());
  if (!window) return AppError::framework("cannot create the monitor picker window");
  inject_main_frame_scripts(window->page(), kPickerScripts);
  if (Status placed = place_overlay_window(window, rect); !placed) return placed.error();
  return static_cast<QWidget*>(window);
}

}  // namespace pixtrove
