#pragma once
// The monitor picker window: frameless, always on top, no taskbar button, laid over
// the virtual desktop; made hidden at start-up with its page loaded, so an open
// only moves it, builds the session and boots the page, which shows the window
// once its cards are in place (a fallback shows it 400 ms after the boot).
#include "core/result.h"
#include "services/capture/display_grab.h"

class QWidget;

namespace pixtrove {

inline constexpr const char* kMonitorPickerLabel = "monitor-picker";

// Session check, block reasons, move, hide-and-wait, session build, store, boot.
// Succeeds without effect when the session check says no or a capture window
// blocks. Runs on a task thread.
Status open_monitor_picker();

// Shows the picker and gives it the keyboard while a session is open; failures
// are ignored.
void show_and_focus_monitor_picker();
// Hides the picker (when it exists) and deletes its frozen desktop image.
void hide_monitor_picker();
// The same only when the picker is visible, checked in the same main-thread turn
// as the hide, and then waits until the picker has left `area` of the screen (at
// most 120 ms after the hide), so a grab of the area shows what was under it.
// Whether the picker was visible. Not on the main thread.
bool hide_visible_monitor_picker(const DesktopRect& area);
bool monitor_picker_visible();
// "window.__monitorPickerBoot?.()" in the picker's page.
void boot_monitor_picker();

// Creates the hidden picker when it does not exist yet.
Status precreate_monitor_picker();

// Main thread only.
Result<QWidget*> build_monitor_picker_window(const DesktopRect& rect);

}  // namespace pixtrove
