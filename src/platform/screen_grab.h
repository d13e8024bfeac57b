#pragma once
// Reading the pixels of the screen. The display list comes from one query of the
// system's monitor layout, and a display's index is its position in that list;
// every capture road passes that index around. A grabber opens its connection
// once and grabs as often as asked (the region overlay, the monitor picker and the
// recorder's frames).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace pixtrove::platform {

struct Display {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  std::string name;  // the monitor's name as the server reports it (may be empty)
};

// 8-bit RGBA, rows top to bottom without padding (stride width × 4).
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  static RgbaImage transparent(std::uint32_t width, std::uint32_t height) {
    return {width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0)};
  }
};

// Rows of 32-bit pixels in blue, green, red, pad order, each row `length / height`
// bytes long (its end may be padding), into RGBA rows of `dst_stride` bytes with
// alpha 255: the pad byte the server leaves is no alpha. Fails with "Image buffer
// mismatch" when a row holds fewer than width × 4 bytes.
Status bgrx_to_rgba(const std::uint8_t* src, std::size_t length, std::uint32_t width, std::uint32_t height,
                    std::uint8_t* dst, std::size_t dst_stride);

// A grab as the server delivers it: rows of 32-bit pixels in blue, green, red, pad
// order, `pitch` bytes apart (≥ width × 4), the pad byte no alpha.
struct ServerPixels {
  const std::uint8_t* data = nullptr;
  std::size_t pitch = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A small picture to lay over held pixels: premultiplied alpha, one 32-bit word a
// pixel (0xAARRGGBB), rows `stride` words apart, its top-left corner at (x, y) of
// the held rectangle.
struct HeldOverlay {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const std::uint32_t* pixels = nullptr;
  std::size_t stride = 0;
};

class ScreenGrabber {
 public:
  struct Options {
    bool shared_memory = true;  // false: the plain image request even when MIT-SHM is there
  };

  // Connects to $DISPLAY. Fails with the reason when there is no display or its
  // pixel format is not 32-bit true colour.
  static Result<std::unique_ptr<ScreenGrabber>> open(Options options);
  static Result<std::unique_ptr<ScreenGrabber>> open() { return open(Options{}); }

  virtual ~ScreenGrabber() = default;

  // The monitors as the server reports them now, in its order; a server without
  // monitor support gives the whole screen as one display.
  virtual Result<std::vector<Display>> displays() = 0;
  // The screen rectangle into `dst` (RGBA rows of `dst_stride` bytes, alpha 255).
  // The rectangle must lie on the screen.
  virtual Status grab_into(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                           std::uint8_t* dst, std::size_t dst_stride) = 0;
  Result<RgbaImage> grab(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height);
  // The screen rectangle without a conversion or copy of ours (the recorder converts
  // straight from it). The pixels stay valid until the next grab on this grabber.
  virtual Result<ServerPixels> grab_server_pixels(std::int32_t x, std::int32_t y, std::uint32_t width,
                                                  std::uint32_t height) = 0;

  // Whether grabs go through a shared-memory segment.
  virtual bool uses_shared_memory() const = 0;
  // Lets the shared-memory segment kept between grabs go; the next grab makes one again.
  virtual void release_shared_memory() = 0;

  // Keeps the pixels of the screen rectangle as they are at this instant in the
  // display server: grabs that lie inside it read them from then on, and a window
  // given them by show_held_screen_in() shows them from the moment it maps, before
  // it has drawn anything. Until the next hold or release_held_screen().
  virtual Status hold_screen(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) = 0;
  virtual void release_held_screen() = 0;
  // The held pixels as the background of `window` (an X window of the screen's
  // depth), from its top-left corner; they stay its background after a release.
  // False when nothing is held or the server refuses.
  virtual bool show_held_screen_in(std::uint32_t window) = 0;
  // Lays `overlay` over the held pixels for a window that shows them (blended, in
  // the server), clipped to the held rectangle; grabs still read the pixels as they
  // were held. Until the next hold or release. False when nothing is held, nothing
  // of it lies inside, or the server refuses.
  virtual bool lay_over_held_screen(const HeldOverlay& overlay) = 0;
  // The window has no background again (the server lets the pixels go).
  virtual void clear_background_of(std::uint32_t window) = 0;
};

// `size` zero bytes whose pages are made resident in one call rather than one fault
// at a time: faults in a large process are slow enough to cost more than a grab.
std::vector<std::uint8_t> resident_buffer(std::size_t size);

// Waits until the display server has handled every request of the application's
// own windows so far (a hide among them), so a grab after it no longer finds them
// in its way. Main thread only; without such a connection it does nothing.
void sync_application_display();

// One query of the monitor layout on a connection of its own.
Result<std::vector<Display>> list_displays();

}  // namespace pixtrove::platform
