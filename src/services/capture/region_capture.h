#pragma once
// Freezing the desktop for the region overlay: every monitor grabbed once into one
// image of the virtual desktop (transparent outside the monitors), written to the
// app's cache folder for the overlay page, and the page's initial data
// (RegionOverlayInit) with the screen layout and the overlay's texts.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <string>

#include "core/result.h"
#include "services/capture/display_grab.h"

namespace pixtrove {

// The frozen desktop as the page gets it: a PNG (RGBA) whose rows are filtered with
// "Sub" and compressed at zlib's fastest level. The web engine takes a local file in
// 64 KiB pieces, each a round trip between its threads, so a desktop shrunk many
// times over (flat areas, gradients) reaches the page far sooner than its raw pixels.
inline constexpr const char* kRegionOverlayImageName = "region-overlay-desktop.png";

// $XDG_CACHE_HOME/pixtrove (else ~/.cache/pixtrove), created 0700 and refused when
// it is a symlink or not the user's own.
Result<std::filesystem::path> overlay_cache_dir();

// The hand-over file format; replaces the file (never following a link) with mode 0600.
Status write_overlay_image(const std::filesystem::path& path, const RgbaImage& image);
Result<std::string> overlay_image_bytes(const RgbaImage& image);

// Called with the composed desktop, the rectangle it covers and the page's data as
// soon as it is grabbed, before the hand-over file is written, so the overlay can
// show it and restart its page at once. The image stays valid until the next freeze;
// while the hook runs, the instant grabbed is also held in the display server
// (display_backend().show_held_screen_in()).
using FrozenDesktopHook = std::function<void(const RgbaImage& desktop, const DesktopRect& rect,
                                             const nlohmann::ordered_json& payload)>;
// Called once the instant is held in the display server, before it is grabbed, with
// the rectangle it covers: a window can show it already.
using HeldDesktopHook = std::function<void(const DesktopRect& rect)>;

// Grabs every monitor (display query and pixels from display_backend()) and writes
// the composed desktop to `image_path`; answers the page's data. A failed grab, an
// unmatched monitor or a failed write ends the freeze with its capture error: no
// overlay over a blank area.
Result<nlohmann::ordered_json> prepare_region_overlay(const std::filesystem::path& image_path,
                                                      const DesktopRect& bounds,
                                                      const FrozenDesktopHook& grabbed = {},
                                                      const HeldDesktopHook& held = {});

// The overlay has closed: unless another freeze comes within the rest, the desktop
// canvas and the grab's shared memory go then, so an overlay closed for good holds no
// desktop-sized memory of ours, and openings in quick succession reuse both.
void release_region_overlay_memory_after_rest(std::chrono::milliseconds rest = kCaptureMemoryRest);

// The placeholder stored when the window is pre-created: the shape of the real data
// without "ready", so a page that loads it stays hidden.
nlohmann::ordered_json region_overlay_placeholder_init(const DesktopRect& bounds);

// The rectangle the overlay window must cover: virtualOrigin, then desktopImageSize
// or virtualSize, over `fallback`; a 0 side becomes 1.
DesktopRect region_overlay_window_rect(const nlohmann::ordered_json& payload, const DesktopRect& fallback);

// windowScaleFactor and logicalSize from virtualSize and the scale (non-finite: null).
void set_init_scale(nlohmann::ordered_json& payload, double scale);
// overlaySurface from the window's real inner size, then windowScaleFactor and
// logicalSize from that size.
void set_init_surface(nlohmann::ordered_json& payload, std::uint32_t physical_width, std::uint32_t physical_height,
                      double scale);

}  // namespace pixtrove
