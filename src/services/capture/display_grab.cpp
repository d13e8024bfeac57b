/*
 * Answers which displays exist, pairs monitors with grabbable outputs, and fetches one display's
 * pixels. Queries and grabs go through display_backend(), which is the X server unless another
 * backend was set. The geometry helpers keep no state of their own, but matching marks outputs as
 * used in the caller's vector, so the monitors of one run must share it. A global count of grabs
 * lets a delayed memory release notice that capturing has gone on.
 */
#include "services/capture/display_grab.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "core/logging.h"
#include "core/runtime.h"

namespace pixtrove {
namespace {

constexpr std::string_view kTarget = "pixtrove::services::display_grab";

std::int64_t width_of(const MonitorRect& m) { return std::int64_t{m.right} - m.left; }
std::int64_t height_of(const MonitorRect& m) { return std::int64_t{m.bottom} - m.top; }

bool is_free(const std::vector<std::uint8_t>& used, std::size_t i) { return i < used.size() && used[i] == 0; }

// The X server behind one grabber, opened on first use and kept: the MIT-SHM
// segment stays attached between grabs. Grabs take turns on it.
class X11DisplayBackend final : public DisplayBackend {
 public:
  Result<std::vector<platform::Display>> displays() override {
    std::lock_guard lock(mutex_);
    if (Status opened = open_locked(); !opened) return opened.error();
    auto listed = grabber_->displays();
    if (!listed) grabber_.reset();
    return listed;
  }
  Status grab_into(const platform::Display& d, std::uint8_t* dst, std::size_t dst_stride) override {
    std::lock_guard lock(mutex_);
    if (Status opened = open_locked(); !opened) return opened;
    Status grabbed = grabber_->grab_into(d.x, d.y, d.width, d.height, dst, dst_stride);
    // A broken connection is opened afresh by the next call.
    if (!grabbed) grabber_.reset();
    return grabbed;
  }

  bool hold_screen(const DesktopRect& rect) override {
    std::lock_guard lock(mutex_);
    if (Status opened = open_locked(); !opened) return false;
    Status held = grabber_->hold_screen(rect.x, rect.y, rect.width, rect.height);
    if (!held) log::debug(kTarget, "screen not held: {}", held.error().message());
    return held.ok();
  }
  // This call and the window calls below never open a connection: without a grabber they do
  // nothing or answer false, which is also the outcome after a failed query or grab has dropped
  // it.
  void release_held_screen() override {
    std::lock_guard lock(mutex_);
    if (grabber_) grabber_->release_held_screen();
  }
  bool show_held_screen_in(std::uint32_t window) override {
    std::lock_guard lock(mutex_);
    return grabber_ && grabber_->show_held_screen_in(window);
  }
  bool lay_over_held_screen(const platform::HeldOverlay& overlay) override {
    std::lock_guard lock(mutex_);
    return grabber_ && grabber_->lay_over_held_screen(overlay);
  }
  void clear_background_of(std::uint32_t window) override {
    std::lock_guard lock(mutex_);
    if (grabber_) grabber_->clear_background_of(window);
  }
  void release_grab_memory() override {
    // Skips rather than waits when another call holds the mutex, so the releasing thread does not
    // queue behind a long grab; the memory then stays until a later release.
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (lock && grabber_) grabber_->release_shared_memory();
  }

 private:
  // The caller must hold mutex_, which is not recursive. A failed open leaves grabber_ empty, so
  // the next call tries again.
  Status open_locked() {
    if (grabber_) return Status::success();
    auto opened = platform::ScreenGrabber::open();
    if (!opened) return opened.error();
    grabber_ = std::move(*opened);
    return Status::success();
  }
  std::mutex mutex_;
  std::unique_ptr<platform::ScreenGrabber> grabber_;
};

std::atomic<DisplayBackend*> g_backend{nullptr};
std::atomic<std::uint64_t> g_display_grabs{0};

}  // namespace

std::optional<std::size_t> match_monitor_output(const MonitorRect& monitor, const std::vector<OutputRect>& outputs,
                                                 std::vector<std::uint8_t>& used) {
  const std::int64_t w = width_of(monitor), h = height_of(monitor);
  if (w <= 0 || h <= 0 || outputs.empty()) return std::nullopt;
  auto near = [](std::int64_t a, std::int64_t b) { return std::llabs(a - b) <= 2; };
  // Pass 0 exact, pass 1 within 2 pixels, pass 2 the same size anywhere.
  auto fits = [&](const OutputRect& o, int pass) {
    switch (pass) {
      case 0:
        return o.x == monitor.left && o.y == monitor.top && o.width == w && o.height == h;
      case 1:
        return near(o.x, monitor.left) && near(o.y, monitor.top) && near(o.width, w) && near(o.height, h);
      default:
        return o.width == w && o.height == h;
    }
  };
  // The pass is the outer loop, so an exact match late in the list wins over a near one at its
  // start. For a 1920 × 1080 monitor at (0, 0), an output of 1919 × 1080 at (1, 0) fails pass 0
  // and can be taken only in pass 1.
  for (int pass = 0; pass < 3; ++pass) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      if (is_free(used, i) && fits(outputs[i], pass)) {
        used[i] = 1;
        return i;
      }
    }
  }
  return std::nullopt;
}

std::optional<MonitorPlacement> place_monitor(MatchContext& ctx, std::size_t monitor_index, const MonitorRect& rect,
                                              std::string_view log_prefix) {
  const std::int64_t w = width_of(rect), h = height_of(rect);
  if (w < 1 || h < 1) return std::nullopt;
  const auto match = match_monitor_output(rect, ctx.outputs, ctx.used);
  // An unmatched monitor still gets a placement, with display_index empty, so callers must check
  // it before grabbing.
  if (!match) {
    log::warn(kTarget, "{}: no DXGI output matched monitor {} at ({},{}) {}x{}", log_prefix, monitor_index + 1,
              rect.left, rect.top, w, h);
  }
  MonitorPlacement placement;
  placement.display_index = match;
  placement.monitor_index = monitor_index;
  placement.rect = rect;
  placement.width = std::uint32_t(w);
  placement.height = std::uint32_t(h);
  // Offsets are measured from the canvas origin: with origin_x -1920, a monitor at left 0 lands at
  // 1920. A monitor left of the origin is clamped to 0, as a negative value would wrap to a huge
  // unsigned one.
  placement.offset_x = std::uint32_t(std::max<std::int64_t>(0, std::int64_t{rect.left} - ctx.origin_x));
  placement.offset_y = std::uint32_t(std::max<std::int64_t>(0, std::int64_t{rect.top} - ctx.origin_y));
  return placement;
}

std::optional<MonitorPlacement> build_monitor_tile(MatchContext& ctx, std::size_t monitor_index,
                                                   const MonitorRect& rect) {
  return place_monitor(ctx, monitor_index, rect, "monitor picker");
}

std::optional<MonitorPlacement> region_overlay_output_match(MatchContext& ctx, std::size_t monitor_index,
                                                            const MonitorRect& rect) {
  return place_monitor(ctx, monitor_index, rect, "region overlay");
}

std::optional<DesktopRect> union_rect(const std::vector<OutputRect>& rects) {
  bool any = false;
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
  for (const OutputRect& r : rects) {
    if (r.width == 0 || r.height == 0) continue;
    const std::int64_t rr = std::int64_t{r.x} + r.width, rb = std::int64_t{r.y} + r.height;
    // The first non-empty rectangle sets the bounds outright; starting from the zeros would
    // stretch them to the origin for a lone display at (100, 100). Displays of 1920 × 1080 at
    // (-1920, 0) and 2560 × 1440 at (0, 0) give 4480 × 1440 at (-1920, 0).
    if (!any) {
      left = r.x, top = r.y, right = rr, bottom = rb;
      any = true;
      continue;
    }
    left = std::min<std::int64_t>(left, r.x);
    top = std::min<std::int64_t>(top, r.y);
    right = std::max(right, rr);
    bottom = std::max(bottom, rb);
  }
  if (!any || left >= right || top >= bottom) return std::nullopt;
  return DesktopRect{std::int32_t(left), std::int32_t(top), std::uint32_t(std::max<std::int64_t>(1, right - left)),
                     std::uint32_t(std::max<std::int64_t>(1, bottom - top))};
}

std::vector<MonitorRect> monitors_of(const std::vector<platform::Display>& displays) {
  std::vector<MonitorRect> monitors;
  for (const auto& d : displays) {
    monitors.push_back({d.x, d.y, std::int32_t(std::int64_t{d.x} + d.width), std::int32_t(std::int64_t{d.y} + d.height),
                        d.primary});
  }
  // After sorting, a position here is no longer a display index; matching against outputs_of
  // recovers that. Displays with the same corner, such as mirrored ones, keep the query's order.
  std::stable_sort(monitors.begin(), monitors.end(), [](const MonitorRect& a, const MonitorRect& b) {
    return a.left != b.left ? a.left < b.left : a.top < b.top;
  });
  return monitors;
}

std::vector<OutputRect> outputs_of(const std::vector<platform::Display>& displays) {
  std::vector<OutputRect> outputs;
  for (const auto& d : displays) outputs.push_back({d.x, d.y, d.width, d.height});
  return outputs;
}

void copy_image_at_offset(RgbaImage& canvas, const RgbaImage& source, std::uint32_t x, std::uint32_t y) {
  // This must come before the subtractions below, which are unsigned and would wrap for a corner
  // outside the canvas.
  if (x >= canvas.width || y >= canvas.height) return;
  const std::uint32_t w = std::min(source.width, canvas.width - x);
  const std::uint32_t h = std::min(source.height, canvas.height - y);
  if (w == 0 || h == 0) return;
  if (source.pixels.size() < std::size_t{source.width} * source.height * 4 ||
      canvas.pixels.size() < std::size_t{canvas.width} * canvas.height * 4) {
    log::warn(kTarget, "monitor picker: blit failed: image buffer too small");
    return;
  }
  for (std::uint32_t row = 0; row < h; ++row) {
    // Row starts are computed in std::size_t so that large canvases do not overflow 32 bits. On a
    // canvas 4480 wide, pasting at (1920, 2) begins at pixel 2 × 4480 + 1920 = 10880, byte 43520.
    std::memcpy(&canvas.pixels[(std::size_t{y + row} * canvas.width + x) * 4],
                &source.pixels[std::size_t{row} * source.width * 4], std::size_t{w} * 4);
  }
}

DisplayBackend& display_backend() {
  static X11DisplayBackend x11;
  DisplayBackend* chosen = g_backend.load();
  return chosen ? *chosen : x11;
}

void set_display_backend(DisplayBackend* backend) { g_backend.store(backend); }

Result<std::vector<MonitorRect>> list_monitors() {
  auto displays = display_backend().displays();
  if (!displays) return displays.error();
  return monitors_of(*displays);
}

Result<std::vector<OutputRect>> list_output_rects() {
  auto displays = display_backend().displays();
  if (!displays) return displays.error();
  return outputs_of(*displays);
}

DesktopRect virtual_desktop_bounds() {
  auto displays = display_backend().displays();
  if (!displays) return {};
  if (auto outputs = union_rect(outputs_of(*displays))) return *outputs;
  return {};
}

Result<RgbaImage> capture_display_rgba(std::size_t index, std::vector<std::uint8_t> buffer) {
  auto displays = display_backend().displays();
  if (!displays) return AppError::capture_failed(displays.error().detail());
  if (index >= displays->size()) return AppError::capture_failed("Display " + std::to_string(index) + " not found");
  const platform::Display& d = (*displays)[index];
  const std::size_t size = std::size_t{d.width} * d.height * 4;
  // grab_into gets rows of width × 4 bytes with no gap, so only an exact size will do: 1920 × 1080
  // takes 8294400 bytes. The default empty buffer is replaced here as well.
  if (buffer.size() != size) buffer = platform::resident_buffer(size);
  RgbaImage image{d.width, d.height, std::move(buffer)};
  // Counted before the grab starts, so a release that falls due during it sees the change; failed
  // grabs count too.
  g_display_grabs.fetch_add(1);
  if (Status grabbed = display_backend().grab_into(d, image.pixels.data(), std::size_t{d.width} * 4); !grabbed) {
    return AppError::capture_failed(grabbed.error().detail());
  }
  return image;
}

void release_grab_memory_after_rest(std::chrono::milliseconds rest, std::function<void()> also) {
  const std::uint64_t grabs = g_display_grabs.load();
  runtime::run_after(rest, [grabs, also = std::move(also)] {
    // If the count was 7 when the release was asked for and is 8 now, a newer grab may still want
    // the memory, and this task ends without running `also`. Code that grabs therefore has to ask
    // for its own release afterwards.
    if (g_display_grabs.load() != grabs) return;
    if (also) also();
    display_backend().release_grab_memory();
  });
}

std::uint64_t display_identifier(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
  std::uint64_t h = 5381;
  // A negative coordinate enters as its value modulo 2^64. For a 1920 × 1080 display at (0, 0) the
  // steps are 177573, 5859909, 193378917 and 6381505341.
  for (std::int64_t v : {std::int64_t{x}, std::int64_t{y}, std::int64_t{x} + width, std::int64_t{y} + height}) {
    h = h * 33 + static_cast<std::uint64_t>(v);
  }
  // With the top bit cleared, the id also fits a signed 64-bit integer without turning negative.
  return h & ~(std::uint64_t{1} << 63);
}

}  // namespace pixtrove
