/*
 * Freezes the desktop into one canvas image and describes it as JSON for an overlay page.
 * prepare_region_overlay drives this: displays are matched and sorted, grabbed into a canvas kept
 * between calls, handed to the hooks, then encoded as a PNG at the path the payload names. One
 * mutex covers the canvas from before the grab until after the file is written, and a counter of
 * freezes tells a delayed release whether the canvas has been used again. Other functions work on
 * the JSON alone: a placeholder without a freeze, the window rectangle read back from a payload,
 * and the scale fields added to one.
 */
#include "services/capture/region_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <set>

#include "core/logging.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "platform/xdg_dirs.h"
#include "services/capture/png_encode.h"
#include "services/capture/region_overlay_texts.h"
#include "services/settings/locales.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kTarget = "pixtrove::services::region_capture";

// One output to grab. x and y are desktop coordinates and may be negative; display_index is valid
// only for the display list that overlay_screens was given.
struct OverlayScreen {
  std::int32_t x, y;
  std::uint32_t width, height;
  bool primary;
  std::size_t display_index;
};

ordered_json bounds_json(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
  return {{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

// The overlay's texts and `lang` follow the interface language, read at each opening.
struct OverlayLanguage {
  std::string code;
  ordered_json strings;
};

OverlayLanguage overlay_language(bool with_hint) {
  const std::string code =
      interface_locale(app_state().current_settings.read([](const AppSettings& s) { return s.general.locale; }));
  // Texts and code come from the same value, so `lang` in the payload cannot disagree with
  // `strings`.
  return {code, overlay_strings(installed_bundle(code), with_hint)};
}

// Divisions by a zero scale end here: infinity and NaN become null.
ordered_json finite_or_null(double value) { return std::isfinite(value) ? ordered_json(value) : ordered_json(); }

// The monitors matched to their outputs, in screen order. Every monitor must have
// its own output: capturing another display in its place would be wrong.
Result<std::vector<OverlayScreen>> overlay_screens(const std::vector<platform::Display>& displays,
                                                   const DesktopRect& canvas) {
  const auto monitors = monitors_of(displays);
  const auto outputs = outputs_of(displays);
  // One flag per output, all starting at 0. The same context serves every monitor of the loop, so
  // the matching can tell which outputs are already taken.
  std::vector<std::uint8_t> used(outputs.size(), 0);
  MatchContext ctx{outputs, used, canvas.x, canvas.y};
  std::vector<OverlayScreen> screens;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    auto placement = region_overlay_output_match(ctx, i, monitors[i]);
    // No placement at all skips this monitor, while a placement without a display fails the whole
    // freeze just below.
    if (!placement) continue;
    if (!placement->display_index) {
      return AppError::capture_failed("Monitor " + std::to_string(i + 1) + " has no display to capture");
    }
    const OutputRect& o = outputs[*placement->display_index];
    // Position and size are the output's, since those are the pixels the grab delivers; only the
    // primary flag comes from the monitor.
    screens.push_back({o.x, o.y, o.width, o.height, monitors[i].primary, *placement->display_index});
  }
  if (screens.empty()) return AppError::capture_failed("No displays found");
  // Left to right, then top to bottom; equal positions keep the monitors' order.
  std::stable_sort(screens.begin(), screens.end(), [](const OverlayScreen& a, const OverlayScreen& b) {
    return a.x != b.x ? a.x < b.x : a.y < b.y;
  });
  // Only a log line depends on this. Two monitors stacked at x = 0 give one distinct position for
  // two monitors and are reported as well.
  std::set<std::int32_t> xs;
  for (const auto& s : screens) xs.insert(s.x);
  if (monitors.size() >= 2 && xs.size() < monitors.size()) {
    log::warn(kTarget, "region overlay: {} monitors but only {} distinct X positions in layout", monitors.size(),
              xs.size());
  }
  return screens;
}

// Each screen straight into its place in the canvas; one that does not fit whole
// goes through an image of its own and is clipped.
Status grab_screens_into(RgbaImage& canvas, const DesktopRect& origin, const std::vector<OverlayScreen>& screens,
                         const std::vector<platform::Display>& displays) {
  for (const OverlayScreen& s : screens) {
    // The subtraction is done in 64 bits because two 32-bit coordinates can lie further apart than
    // 32 bits hold. With the canvas starting at -1920, a screen at -1920 lands at column 0 and one
    // at 0 at column 1920.
    const auto ox = std::uint32_t(std::max<std::int64_t>(0, std::int64_t{s.x} - origin.x));
    const auto oy = std::uint32_t(std::max<std::int64_t>(0, std::int64_t{s.y} - origin.y));
    const platform::Display& d = displays[s.display_index];
    Status grabbed;
    // The sums are 64-bit so they cannot wrap and pass by mistake. In a canvas 4480 wide, a
    // 2560-wide screen at column 1920 just fits: its first row starts at byte 7680, and each
    // further row is the canvas's 17920 bytes on, not the screen's own width.
    if (std::uint64_t{ox} + s.width <= canvas.width && std::uint64_t{oy} + s.height <= canvas.height) {
      grabbed = display_backend().grab_into(d, &canvas.pixels[(std::size_t{oy} * canvas.width + ox) * 4],
                                            std::size_t{canvas.width} * 4);
    } else {
      RgbaImage own{s.width, s.height, std::vector<std::uint8_t>(std::size_t{s.width} * s.height * 4)};
      grabbed = display_backend().grab_into(d, own.pixels.data(), std::size_t{s.width} * 4);
      if (grabbed) copy_image_at_offset(canvas, own, ox, oy);
    }
    // The first failure ends the loop with the canvas partly filled; the caller then writes no
    // file and returns the error.
    if (!grabbed) {
      return AppError::capture_failed("Display " + std::to_string(s.display_index) + ": " + grabbed.error().detail());
    }
  }
  return Status::success();
}

// The desktop canvas, kept while openings follow one another: a new one is fresh
// memory, and faulting in its pages inside the app's busy process takes longer than
// the grab itself (4K: 5–55 ms against 17–23 ms). The lock is held for the whole
// freeze; `freezes` counts them, so a release knows whether one came after it was
// asked for.
struct KeptCanvas {
  std::mutex lock;
  RgbaImage image;
  // Atomic because a release reads it without taking the lock.
  std::atomic<std::uint64_t> freezes{0};
};

KeptCanvas& kept_canvas() {
  static KeptCanvas kept;
  return kept;
}

// The kept canvas at the given size, transparent wherever no screen will be grabbed.
RgbaImage& fresh_canvas(RgbaImage& canvas, const DesktopRect& rect, const std::vector<OverlayScreen>& screens) {
  // A side of 0 becomes 1, so the canvas has at least one pixel.
  const std::uint32_t width = std::max(1u, rect.width), height = std::max(1u, rect.height);
  if (canvas.width != width || canvas.height != height) {
    canvas = RgbaImage{};  // the old size is let go before the new one is made
    canvas = RgbaImage{width, height, platform::resident_buffer(std::size_t{width} * height * 4)};
    return canvas;
  }
  // A canvas of the same size still holds the last freeze. A single screen covering it overwrites
  // every pixel, so clearing is skipped; otherwise gaps would show old content. A 1920 × 1080
  // screen beside a 2560 × 1440 one leaves 1920 × 360 pixels that no grab touches.
  const bool one_screen_covers = screens.size() == 1 && screens[0].x == rect.x && screens[0].y == rect.y &&
                                 screens[0].width == width && screens[0].height == height;
  if (!one_screen_covers) std::fill(canvas.pixels.begin(), canvas.pixels.end(), std::uint8_t{0});
  return canvas;
}

// The page's data for a freeze of `screens` into `canvas`.
ordered_json overlay_payload(const std::vector<OverlayScreen>& screens, const DesktopRect& canvas_rect,
                             const RgbaImage& canvas, const fs::path& image_path) {
  ordered_json screen_list = ordered_json::array();
  // Needs at least one screen, which overlay_screens guarantees. Without a primary the leftmost
  // screen stands in; with several flagged, the last one wins.
  const OverlayScreen* primary = &screens.front();
  for (const OverlayScreen& s : screens) {
    // Bounds stay in desktop coordinates; subtracting virtualOrigin gives the place in the canvas.
    screen_list.push_back({{"bounds", bounds_json(s.x, s.y, s.width, s.height)}, {"scaleFactor", 1.0}});
    if (s.primary) primary = &s;
  }
  ordered_json size = {{"width", canvas.width}, {"height", canvas.height}};
  OverlayLanguage language = overlay_language(true);
  return ordered_json{
      {"screens", std::move(screen_list)},
      {"virtualOrigin", {{"x", canvas_rect.x}, {"y", canvas_rect.y}}},
      {"virtualSize", size},
      {"primaryBounds", bounds_json(primary->x, primary->y, primary->width, primary->height)},
      {"strings", std::move(language.strings)},
      {"lang", language.code},
      {"virtualDesktopImagePath", path_to_text(image_path)},
      {"desktopImageSize", size},
      {"ready", true},
  };
}

}  // namespace

Result<fs::path> overlay_cache_dir() {
  auto base = platform::absolute_env_dir("XDG_CACHE_HOME");
  if (!base) {
    auto home = platform::absolute_env_dir("HOME");
    if (!home) return AppError::other("Cannot resolve the cache folder");
    base = *home / ".cache";
  }
  const fs::path dir = *base / "pixtrove";
  std::error_code ec;
  // The error is not looked at: if the parent is still missing, the mkdir below fails and reports
  // it.
  fs::create_directories(*base, ec);
  // mkdir sets the private mode at creation; a folder that already exists goes on to the checks
  // below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return AppError::from_errno(errno);
  struct stat st {};
  // lstat does not follow links, so a symbolic link is refused even when it leads to a folder of
  // this user.
  if (::lstat(dir.c_str(), &st) != 0) return AppError::from_errno(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return AppError::other("The cache folder " + path_to_text(dir) + " is not a folder of this user");
  }
  // An existing folder with another mode, such as 0755, is brought to 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return AppError::from_errno(errno);
  return dir;
}

// A fixed filter spares encode_png its trial of five filters per row. Alpha is kept, so areas
// without a screen stay transparent in the file.
Result<std::string> overlay_image_bytes(const RgbaImage& image) {
  PngOptions fast;
  fast.level = 1;
  fast.filter = 1;  // Sub: cheap both ways, and desktops' flat areas and gradients become runs
  return encode_png(image, fast);
}

Status write_overlay_image(const fs::path& path, const RgbaImage& image) {
  // Encoding comes before the open, so a failed encode leaves an existing file as it was.
  auto bytes = overlay_image_bytes(image);
  if (!bytes) return bytes.error();
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The 0600
  // mode counts only when the file is created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return AppError::from_errno(errno);
  // write may take fewer bytes than asked, so the loop goes on from what was taken; an interrupted
  // call is repeated.
  for (std::size_t done = 0; done < bytes->size();) {
    const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return AppError::from_errno(err);
    }
    done += std::size_t(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return AppError::from_errno(errno);
  return Status::success();
}

Result<ordered_json> prepare_region_overlay(const fs::path& image_path, const DesktopRect& bounds,
                                            const FrozenDesktopHook& grabbed, const HeldDesktopHook& shown_held) {
  auto displays = display_backend().displays();
  if (!displays) return AppError::capture_failed(displays.error().detail());
  // This one rectangle serves the matching, the hold, the canvas and the payload, which keeps
  // their coordinates in agreement. `bounds` counts only when the outputs have no union.
  const DesktopRect canvas_rect = union_rect(outputs_of(*displays)).value_or(bounds);
  auto screens = overlay_screens(*displays, canvas_rect);
  if (!screens) return screens.error();

  KeptCanvas& kept = kept_canvas();
  // Held until return, hooks and file writing included, so a hook must not start another freeze on
  // this thread.
  std::lock_guard hold(kept.lock);
  kept.freezes.fetch_add(1);
  // This instant stays in the display server until the hooks have shown it: the
  // grab reads it, and the window can show it as it maps, before it is grabbed.
  const bool held = display_backend().hold_screen(canvas_rect);
  // Without a hold the freeze still goes on, only this hook is left out. It runs before the grab,
  // so the call can still fail after it.
  if (held && shown_held) shown_held(canvas_rect);
  RgbaImage& canvas = fresh_canvas(kept.image, canvas_rect, *screens);
  const Status done = grab_screens_into(canvas, canvas_rect, *screens, *displays);
  ordered_json payload;
  if (done) {
    payload = overlay_payload(*screens, canvas_rect, canvas, image_path);
    // The image file is not written yet when this hook runs, so it has to work from the canvas
    // rather than the path in the payload.
    if (grabbed) grabbed(canvas, {canvas_rect.x, canvas_rect.y, canvas.width, canvas.height}, payload);
  }
  // Released after a failed grab too, hence before the error is returned. Encoding needs only the
  // canvas.
  if (held) display_backend().release_held_screen();
  if (!done) return done.error();
  if (Status written = write_overlay_image(image_path, canvas); !written) {
    return AppError::capture_failed("Cannot write the frozen desktop: " + written.error().message());
  }
  return payload;
}

void release_region_overlay_memory_after_rest(std::chrono::milliseconds rest) {
  // Taken now and compared after the rest: if it reads 3 here and a freeze comes meanwhile, the
  // task finds 4 and leaves the canvas alone.
  const std::uint64_t closed_after = kept_canvas().freezes.load();
  runtime::run_after(rest, [closed_after] {
    KeptCanvas& kept = kept_canvas();
    // Not while a freeze is under way, nor once one has come: its window may be open
    // and showing the canvas. A freeze counts itself only once it holds the lock.
    std::unique_lock lock(kept.lock, std::try_to_lock);
    if (!lock || kept.freezes.load() != closed_after) return;
    kept.image = RgbaImage{};
    display_backend().release_grab_memory();
  });
}

// Unlike a freeze's payload this has no screens, image path, desktopImageSize or `ready`, and its
// texts are made without the hint.
ordered_json region_overlay_placeholder_init(const DesktopRect& bounds) {
  OverlayLanguage language = overlay_language(false);
  return {
      {"screens", ordered_json::array()},
      {"virtualOrigin", {{"x", bounds.x}, {"y", bounds.y}}},
      {"virtualSize", {{"width", bounds.width}, {"height", bounds.height}}},
      {"primaryBounds", bounds_json(bounds.x, bounds.y, bounds.width, bounds.height)},
      {"strings", std::move(language.strings)},
      {"lang", language.code},
  };
}

// Each field is read on its own, so an absent or unusable one keeps its fallback while the others
// still apply.
DesktopRect region_overlay_window_rect(const ordered_json& payload, const DesktopRect& fallback) {
  DesktopRect rect = fallback;
  // Whole numbers only, their low 32 bits; fractions keep the fallback.
  auto signed_of = [](const ordered_json& v, std::int32_t& out) {
    // Going through uint32 keeps negative values intact: -1 becomes 4294967295 and then -1 again.
    // 4294967297 is cut to 1.
    if (v.is_number_integer()) out = std::int32_t(v.is_number_unsigned() ? std::uint32_t(v.get<std::uint64_t>())
                                                                         : std::uint32_t(v.get<std::int64_t>()));
  };
  auto unsigned_of = [](const ordered_json& v, std::uint32_t& out) {
    // Accepts whole numbers stored as signed too, as long as they are not negative.
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
      out = std::uint32_t(v.get<std::uint64_t>());
    }
  };
  if (!payload.is_object()) return rect;
  if (auto origin = payload.find("virtualOrigin"); origin != payload.end() && origin->is_object()) {
    if (auto x = origin->find("x"); x != origin->end()) signed_of(*x, rect.x);
    if (auto y = origin->find("y"); y != origin->end()) signed_of(*y, rect.y);
  }
  // The image's size goes first; virtualSize is used only when that key is absent, as in the
  // placeholder.
  auto source = payload.find("desktopImageSize");
  if (source == payload.end()) source = payload.find("virtualSize");
  if (source == payload.end()) return rect;
  if (source->is_object()) {
    if (auto w = source->find("width"); w != source->end()) unsigned_of(*w, rect.width);
    if (auto h = source->find("height"); h != source->end()) unsigned_of(*h, rect.height);
  }
  // A width or height of 0 becomes 1, also when cutting to 32 bits made it 0.
  rect.width = std::max(1u, rect.width);
  rect.height = std::max(1u, rect.height);
  return rect;
}

void set_init_scale(ordered_json& payload, double scale) {
  if (!payload.is_object()) return;
  // Answers 0 for a size that is missing or not stored as an unsigned number.
  auto dimension = [&](const char* key) -> double {
    auto size = payload.find("virtualSize");
    if (size == payload.end() || !size->is_object()) return 0;
    auto v = size->find(key);
    return v != size->end() && v->is_number_unsigned() ? double(v->get<std::uint64_t>()) : 0;
  };
  const double width = dimension("width"), height = dimension("height");
  payload["windowScaleFactor"] = finite_or_null(scale);
  // A width of 3840 at scale 1.5 gives 2560. Scale 0 gives null, as both 3840 / 0 and 0 / 0 are
  // not finite.
  payload["logicalSize"] = {{"width", finite_or_null(width / scale)}, {"height", finite_or_null(height / scale)}};
}

// Works from the surface size passed in, not from virtualSize. It writes windowScaleFactor and
// logicalSize as set_init_scale does, so the later of the two calls decides them.
void set_init_surface(ordered_json& payload, std::uint32_t physical_width, std::uint32_t physical_height,
                      double scale) {
  if (!payload.is_object()) return;
  const ordered_json logical_w = finite_or_null(physical_width / scale);
  const ordered_json logical_h = finite_or_null(physical_height / scale);
  payload["overlaySurface"] = {{"physicalWidth", physical_width}, {"physicalHeight", physical_height},
                               {"logicalWidth", logical_w},       {"logicalHeight", logical_h},
                               {"scaleFactor", finite_or_null(scale)}};
  payload["windowScaleFactor"] = finite_or_null(scale);
  payload["logicalSize"] = {{"width", logical_w}, {"height", logical_h}};
}

}  // namespace pixtrove
