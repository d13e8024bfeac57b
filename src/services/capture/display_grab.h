#pragma once
// What the capture roads work with: the monitor list and the output list (both
// from one display query), monitor-to-output matching, the virtual-desktop
// rectangle, pasting a grab into a desktop canvas, and the RGBA image of one
// display by its index.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/screen_grab.h"

namespace pixtrove {

using platform::RgbaImage;

struct MonitorRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool primary = false;
  bool operator==(const MonitorRect&) const = default;
};

// One grabbable output; its position in the list is its display index.
struct OutputRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const OutputRect&) const = default;
};

// A rectangle of the virtual desktop (also the virtual-desktop bounds).
struct DesktopRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 1, height = 1;
  bool operator==(const DesktopRect&) const = default;
};

struct MonitorPlacement {
  std::optional<std::size_t> display_index;
  std::size_t monitor_index = 0;
  MonitorRect rect;
  std::uint32_t width = 0, height = 0;
  std::uint32_t offset_x = 0, offset_y = 0;  // inside the canvas, never negative
};

// The outputs, which of them a matching run has taken (an index past the end
// counts as taken), and the canvas origin.
struct MatchContext {
  const std::vector<OutputRect>& outputs;
  std::vector<std::uint8_t>& used;
  std::int32_t origin_x = 0, origin_y = 0;
};

// Exact, then within 2 pixels, then the same size anywhere: the first free output
// of the first pass that finds one is marked taken and its index returned.
std::optional<std::size_t> match_monitor_output(const MonitorRect& monitor, const std::vector<OutputRect>& outputs,
                                                 std::vector<std::uint8_t>& used);
// The placement of a monitor (none for an empty one); an unmatched monitor is
// logged with the caller's prefix ("monitor picker", "region overlay").
std::optional<MonitorPlacement> place_monitor(MatchContext& ctx, std::size_t monitor_index, const MonitorRect& rect,
                                              std::string_view log_prefix);
std::optional<MonitorPlacement> build_monitor_tile(MatchContext& ctx, std::size_t monitor_index,
                                                   const MonitorRect& rect);
std::optional<MonitorPlacement> region_overlay_output_match(MatchContext& ctx, std::size_t monitor_index,
                                                            const MonitorRect& rect);

// The bounding rectangle of the non-empty rectangles, or none.
std::optional<DesktopRect> union_rect(const std::vector<OutputRect>& rects);

// The monitors sorted by left, then top (stable), and the outputs in display-index
// order, from one display list.
std::vector<MonitorRect> monitors_of(const std::vector<platform::Display>& displays);
std::vector<OutputRect> outputs_of(const std::vector<platform::Display>& displays);

// Pastes `source` into `canvas` with its top-left corner at (x, y), clipped, no blending.
void copy_image_at_offset(RgbaImage& canvas, const RgbaImage& source, std::uint32_t x, std::uint32_t y);

// Where displays and pixels come from: the X server, or a test's own.
class DisplayBackend {
 public:
  virtual ~DisplayBackend() = default;
  virtual Result<std::vector<platform::Display>> displays() = 0;
  virtual Status grab_into(const platform::Display& display, std::uint8_t* dst, std::size_t dst_stride) = 0;
  // The desktop rectangle of this instant kept in the display server, what later
  // grabs inside it read, and shown by a window from its mapping (see
  // platform::ScreenGrabber::hold_screen). A backend without a server has none.
  virtual bool hold_screen(const DesktopRect&) { return false; }
  virtual void release_held_screen() {}
  virtual bool show_held_screen_in(std::uint32_t /*window*/) { return false; }
  virtual bool lay_over_held_screen(const platform::HeldOverlay&) { return false; }
  virtual void clear_background_of(std::uint32_t /*window*/) {}
  // The memory kept between grabs for their speed goes, unless a grab is under way.
  virtual void release_grab_memory() {}
};
DisplayBackend& display_backend();
// Tests put a backend of their own in place (nullptr: the X server again).
void set_display_backend(DisplayBackend* backend);

// How long a closed capture window stays closed before its desktop-sized grab memory
// goes: openings in quicker succession reuse it.
inline constexpr std::chrono::milliseconds kCaptureMemoryRest{5000};

// Once `rest` has passed without another display grab (capture_display_rgba), `also`
// runs (what a window keeps for its grabs goes) and the grab memory goes.
void release_grab_memory_after_rest(std::chrono::milliseconds rest = kCaptureMemoryRest,
                                    std::function<void()> also = {});

// One display query, sorted as above.
Result<std::vector<MonitorRect>> list_monitors();
Result<std::vector<OutputRect>> list_output_rects();

// The union of the displays (monitors and outputs come from the same list), else
// 1 × 1 at the origin.
DesktopRect virtual_desktop_bounds();

// The display with this index in a fresh display list, as RGBA with alpha 255,
// in `buffer` when it has the image's size (made ahead, its pages resident).
// Errors are capture errors: "Display {index} not found", or the grab's reason.
Result<RgbaImage> capture_display_rgba(std::size_t index, std::vector<std::uint8_t> buffer = {});

// The display list's stable identifier of a monitor rectangle.
std::uint64_t display_identifier(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height);

}  // namespace pixtrove
