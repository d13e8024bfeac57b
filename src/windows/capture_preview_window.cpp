/*
 * Shows a small toast with a preview of a new capture near the lower right corner of the primary
 * monitor. Opening one closes the toast before it, stores the capture's path in the application
 * state and builds a window whose page gets its data from injected scripts. If the user opens the
 * capture, the stored path goes to the main window as an event and the toast closes. Window work
 * is run on the main thread while the caller waits.
 */
#include "windows/capture_preview_window.h"

#include <QWidget>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/main_window.h"
#include "core/events.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "services/capture/capture_feedback.h"
#include "services/capture/capture_save.h"
#include "services/capture/capture_sound.h"
#include "services/capture/mime_type.h"
#include "services/settings/locales.h"
#include "shell/web_window.h"
#include "shell/window_ops.h"
#include "state/app_state.h"
#include "windows/capture_sound_window.h"
#include "windows/transient_window.h"

namespace pixtrove {
namespace {

using nlohmann::ordered_json;

config::WindowDefinition capture_preview_definition() {
  config::WindowDefinition d;
  d.label = kCapturePreviewLabel;
  d.url = "src/capture-preview.html";
  d.title = interface_text("window.capturePreviewTitle", "Capture Preview");
  d.width = kCapturePreviewWidth;
  d.height = kCapturePreviewHeight;
  // Hidden until build_and_show has placed and sized it, so it does not flash up elsewhere first.
  d.visible = false;
  d.decorations = false;
  d.transparent = true;
  d.always_on_top = true;
  d.resizable = false;
  d.focus = false;
  d.skip_taskbar = true;
  return d;
}

// The last argument registers the listener for the capture phase, so it runs before handlers on
// the elements inside the page.
constexpr const char* kContextMenuBlocker = "document.addEventListener('contextmenu', e => e.preventDefault(), true);";
// getInit looks up the data when it is called and gives {error:'no_init'} if the init script has
// not set it.
constexpr const char* kPreviewBridge =
    "(function(){var invoke=function(c){return window.__APP_SHELL__.core.invoke(c);};"
    "window.capturePreview={getInit:function(){var i=window.__PIXTROVE_CAPTURE_PREVIEW_INIT__;"
    "return Promise.resolve(i===undefined?{error:'no_init'}:i);},"
    "dismiss:function(){return invoke('capture_preview_dismiss');},"
    "openInMain:function(){return invoke('capture_preview_open_main');}};})();";

// Asks the toast to close; its window is deleted once the event loop comes back.
bool close_preview_window() {
  bool existed = false;
  // The wait is required: the lambda writes to a local of this function.
  runtime::run_on_main_and_wait([&] { existed = close_transient_window(kCapturePreviewLabel); });
  return existed;
}

std::optional<DesktopRect> current_primary_work_area() {
  auto displays = platform::list_displays();
  if (!displays) return std::nullopt;
  return primary_work_area(*displays, platform::desktop_work_area());
}

void build_and_show(const std::string& init_json, PreviewPosition at) {
  runtime::run_on_main_and_wait([&] {
    shell::WebWindow* window = create_transient_window(
        capture_preview_definition(), {{"preview-no-context-menu", kContextMenuBlocker},
                                       {"preview-init", "window.__PIXTROVE_CAPTURE_PREVIEW_INIT__ = " + init_json + ";"},
                                       {"preview-bridge", kPreviewBridge}});
    if (!window) return;
    // Built at 280×200 logical pixels; placed and sized in physical ones.
    window->setMinimumSize(0, 0);
    window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    // Moved before it is resized, because the resize reads the pixel ratio again and the move may
    // have taken the window to a screen with another one.
    shell::move_outer_physical(window, QPoint(at.x, at.y));
    // At ratio 1.5, 280×200 physical pixels are only 187×133 logical ones. That is smaller than
    // the window was built, so a minimum left in place would block it.
    shell::resize_outer_physical(window, QSize(kCapturePreviewWidth, kCapturePreviewHeight));
    window->show();
  });
}

}  // namespace

// The insets are the 280×200 toast plus 18 pixels each way. An area of 1920×1040 at (0, 0) gives
// (1622, 822). Without an area the toast goes to (100, 100).
PreviewPosition capture_preview_position(const std::optional<DesktopRect>& area) {
  if (!area) return {100, 100};
  const auto edge = [](std::int32_t start, std::uint32_t length, std::int32_t inset) {
    // Added in 64 bits, since start plus length can pass the 32-bit range, and then clamped back
    // into it.
    return std::int32_t(std::clamp<std::int64_t>(std::int64_t(start) + length - inset, INT32_MIN, INT32_MAX));
  };
  return {edge(area->x, area->width, 298), edge(area->y, area->height, 218)};
}

std::optional<DesktopRect> primary_work_area(const std::vector<platform::Display>& displays,
                                             const std::optional<platform::WorkArea>& work_area) {
  const auto holds_origin = [](const platform::Display& d) {
    // The primary monitor is taken to be the one that covers the point (0, 0). The far edges are
    // exclusive: a monitor at x -1920 with width 1920 ends at 0 and does not match.
    return d.x <= 0 && d.y <= 0 && std::int64_t(d.x) + d.width > 0 && std::int64_t(d.y) + d.height > 0;
  };
  auto it = std::find_if(displays.begin(), displays.end(), holds_origin);
  if (it == displays.end() || it->width == 0 || it->height == 0) return std::nullopt;
  DesktopRect monitor{it->x, it->y, it->width, it->height};
  if (!work_area) return monitor;
  // Intersects the two rectangles in 64 bits. A 1920×1080 monitor at the origin with a work area
  // of 1920×1040 there gives 1920×1040.
  const std::int64_t left = std::max<std::int64_t>(monitor.x, work_area->x);
  const std::int64_t top = std::max<std::int64_t>(monitor.y, work_area->y);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t(monitor.x) + monitor.width,
                                                    std::int64_t(work_area->x) + work_area->width);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t(monitor.y) + monitor.height,
                                                     std::int64_t(work_area->y) + work_area->height);
  // A work area that misses this monitor says nothing about it.
  if (right <= left || bottom <= top) return monitor;
  return DesktopRect{std::int32_t(left), std::int32_t(top), std::uint32_t(right - left), std::uint32_t(bottom - top)};
}

void open_capture_preview(const std::string& path, const std::string& preview_data_url,
                          const std::string& click_hint, const std::string& note, const std::string& lang,
                          int duration_ms) {
  // Both checks come before the close, so a call with a blank path or without a data URL leaves a
  // toast that is already up alone.
  if (trim_unicode_white_space(path).empty()) return;
  if (preview_data_url.size() < 5 || !preview_data_url.starts_with("data:")) return;
  // The old window is deleted only when the main event loop runs again, and the pause gives it
  // time before the label is used anew. On the main thread the sleep would hold up that very
  // deletion.
  if (close_preview_window()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  app_state().capture_preview_path.set(path);

  ordered_json init;
  init["previewDataUrl"] = preview_data_url;
  init["durationMs"] = duration_ms;
  init["clickHint"] = click_hint;
  if (!note.empty()) init["note"] = note;
  init["lang"] = lang;
  // Replaced, not rejected: a hint is ours, but a broken byte must not stop the toast.
  const std::string init_json = init.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  build_and_show(init_json, capture_preview_position(current_primary_work_area()));
}

void close_capture_preview() {
  app_state().capture_preview_path.set(std::nullopt);
  (void)close_preview_window();
}

void capture_preview_open_main() {
  // A copy is taken because close_capture_preview clears the cell; it also keeps the text alive
  // while the trimmed view is turned into a string.
  const std::optional<std::string> stored = app_state().capture_preview_path.get();
  const std::string path(stored ? trim_unicode_white_space(*stored) : std::string_view());
  if (!path.empty()) {
    // The main window is brought up before the event goes out. If there is none, the event is
    // still sent.
    runtime::run_on_main_and_wait([] {
      QWidget* window = main_window();
      if (!window) return;
      shell::restore_show_and_focus(window);
    });
    (void)emit_app_event("open-capture-from-path", {{"path", path}, {"filetype", mime_type_for_path(path)}});
  }
  // Reached with a blank or missing path too, so the toast closes in either case.
  close_capture_preview();
}

void install_capture_feedback() {
  install_sound_webview_player();
  set_capture_preview_opener(open_capture_preview);
  set_capture_feedback_hook([](const SavedCapture& saved, const RgbaImage& image) {
    show_capture_feedback(saved.settings, saved.path, image, saved.existing_file_kept);
  });
}

}  // namespace pixtrove
