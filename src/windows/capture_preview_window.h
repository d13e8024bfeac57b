#pragma once
// The capture preview: a small transparent toast at the bottom right of the primary
// monitor's work area that shows the saved capture for a few seconds; a click
// brings the main window back with that capture.
#include <optional>
#include <string>

#include "platform/work_area.h"
#include "services/capture/display_grab.h"

namespace pixtrove {

inline constexpr const char* kCapturePreviewLabel = "capture-preview";
inline constexpr int kCapturePreviewWidth = 280;
inline constexpr int kCapturePreviewHeight = 200;

struct PreviewPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PreviewPosition&) const = default;
};

// 298 px left of the work area's right edge and 218 px above its bottom (18 px of
// margin for the 280×200 toast); (100, 100) without a primary monitor.
PreviewPosition capture_preview_position(const std::optional<DesktopRect>& primary_work_area);

// The monitor holding the desktop's origin, cut to the work area where that leaves
// anything; none without such a monitor.
std::optional<DesktopRect> primary_work_area(const std::vector<platform::Display>& displays,
                                             const std::optional<platform::WorkArea>& work_area);

// Replaces any earlier toast (closed, then 50 ms), remembers the path and opens the
// window; a non-empty `note` shows below the thumbnail. Every failure is silent.
// Runs on a task thread.
void open_capture_preview(const std::string& path, const std::string& preview_data_url,
                          const std::string& click_hint, const std::string& note, const std::string& lang,
                          int duration_ms);

// Forgets the previewed path and closes the toast.
void close_capture_preview();

// The toast's click: un-minimises, shows and focuses the main window and announces
// the capture ("open-capture-from-path") when a path is stored; then closes the toast.
void capture_preview_open_main();

// Installs the feedback after a saved capture: the sounds' last way, the toast
// opener and the save road's feedback hook.
void install_capture_feedback();

}  // namespace pixtrove
