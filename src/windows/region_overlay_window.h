#pragma once
// The region overlay: a frameless, always-on-top window without a taskbar button
// laid exactly over the virtual desktop, made hidden at start-up with its page
// loaded, so that an open only freezes the desktop, shows the grab natively (over
// the see-through page until the page has drawn the opening, then under it),
// restarts the page with its data and then writes the picture's file for the
// page's tools. Also the operations both capture windows share.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "services/capture/display_grab.h"

class QWebEnginePage;
class QWidget;

namespace pixtrove {

inline constexpr const char* kRegionOverlayLabel = "region-overlay";

// Session check, block reasons, hide, freeze, store, place, reload. Succeeds
// without effect when the session check says no or a capture window blocks.
// Runs on a task thread.
Status open_region_overlay();

// "region_overlay_visible", "monitor_picker_visible", "video_recording_active", or none.
std::optional<std::string> capture_ui_block_reason();

// The region overlay or the monitor picker while one is shown, else null: a capture
// window on screen keeps the keyboard. Main thread only.
QWidget* shown_capture_window();

bool region_overlay_visible();

// The overlay's session: open from an opening that stored its frozen desktop until
// the overlay is hidden. Only an open session may show the overlay or save a
// selection; a completion takes it, so one opening saves at most once.
void begin_region_overlay_session();
bool region_overlay_session_open();
bool take_region_overlay_session();

// Replaces the data the overlay page reads (JSON text of the object).
void store_region_overlay_init(std::string payload_json);

// Who hides the overlay: its page, once it has cleared what it shows, or any other
// road (the window manager, an install, a failed opening). After another road the
// window and its page are replaced, since the page's last frame would otherwise be
// the next opening's first.
enum class OverlayHide { PageCleared, Other };

// Hides the overlay (when it exists), ends its session and deletes its frozen
// desktop image.
void hide_region_overlay(OverlayHide how);
// Puts the page over the native picture (it has drawn this opening), shows the
// overlay and gives it the keyboard focus; failures are ignored. The page is
// uncovered first where its toolbar is.
void show_and_focus_region_overlay();

// Creates the hidden overlay with the placeholder data when it does not exist yet.
Status precreate_region_overlay();

// Main thread only.
Status place_overlay_window(QWidget* window, const DesktopRect& rect);
Result<QWidget*> build_region_overlay_window(const DesktopRect& rect);
void update_region_overlay_init_scale(QWidget* window);
Status eval_window_script(std::string_view label, const std::string& script);
// Scripts ({name, source}) that run in the main frame before the page's own.
void inject_main_frame_scripts(QWebEnginePage* page, std::span<const char* const[2]> scripts);

// Qt's device-pixel ratio of the screen at (or nearest to) the point.
double monitor_scale_factor(std::int32_t x, std::int32_t y);

}  // namespace pixtrove
