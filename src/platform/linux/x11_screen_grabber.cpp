// Screen grabs on X11: the monitors from one RandR GetMonitors reply, pixels by
// MIT-SHM GetImage of the root window into a segment kept between grabs, or by the
// plain GetImage request when the server (or a remote connection) has no MIT-SHM.
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <QGuiApplication>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/linux/x11_reply.h"
#include "platform/screen_grab.h"

namespace pixtrove::platform {
namespace {

// err may be null, as when the connection is lost; the caller still owns it and frees it.
AppError x_error(const char* what, const xcb_generic_error_t* err) {
  return AppError::capture_failed(std::string(what) + (err ? " (X error " + std::to_string(err->error_code) + ")" : ""));
}

// Both kinds of grab read through grab_server_pixels, from the held pixmap if the area lies inside
// it and from the root window otherwise. The pixels it returns are borrowed from segment_ or
// plain_reply_, so a later grab may overwrite or free them. The object owns the connection it is
// given.
class X11ScreenGrabber final : public ScreenGrabber {
 public:
  explicit X11ScreenGrabber(xcb_connection_t* conn) : conn_(conn) {}
  ~X11ScreenGrabber() override {
    // Both releases send requests, so the connection is closed last.
    release_held_screen();
    release_segment();
    xcb_disconnect(conn_);
  }

  Status init(const Options& options) {
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
    root_ = screen->root;
    root_depth_ = screen->root_depth;
    screen_width_ = screen->width_in_pixels;
    screen_height_ = screen->height_in_pixels;
    if (Status format = check_format(setup, screen); !format) return format;
    if (options.shared_memory) {
      const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xcb_shm_id);
      shm_present_ = ext && ext->present;
    }
    return Status::success();
  }

  Result<std::vector<Display>> displays() override {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xcb_randr_id);
    std::vector<Display> out;
    if (ext && ext->present) {
      xcb_generic_error_t* err = nullptr;
      // The 1 asks for active monitors only. A refused request leaves reply null and falls through
      // to the single display below.
      XReply<xcb_randr_get_monitors_reply_t> reply(
          xcb_randr_get_monitors_reply(conn_, xcb_randr_get_monitors(conn_, root_, 1), &err));
      std::free(err);
      if (reply) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
          const xcb_randr_monitor_info_t* m = it.data;
          out.push_back({m->x, m->y, m->width, m->height, m->primary != 0, {}});
        }
        return out;
      }
    }
    // No monitor support (RandR older than 1.5): the screen is one display.
    out.push_back({0, 0, screen_width_, screen_height_, true, {}});
    return out;
  }

  Status grab_into(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height, std::uint8_t* dst,
                   std::size_t dst_stride) override {
    if (width == 0 || height == 0) return Status::success();
    auto pixels = grab_server_pixels(x, y, width, height);
    if (!pixels) return pixels.error();
    Status converted = bgrx_to_rgba(pixels->data, pixels->pitch * height, width, height, dst, dst_stride);
    // The pixels have been converted into dst by now, so a plain reply need not stay in memory
    // until the next grab.
    plain_reply_.reset();
    return converted;
  }

  Result<ServerPixels> grab_server_pixels(std::int32_t x, std::int32_t y, std::uint32_t width,
                                          std::uint32_t height) override {
    // An empty area returns before checked_pixels would divide by its height.
    if (width == 0 || height == 0) return ServerPixels{nullptr, 0, width, height};
    // The sums are made in 64 bits so that a large width cannot wrap past the test: x 1900 with
    // width 100 on a screen 1920 wide gives 2000 and is refused.
    if (x < 0 || y < 0 || std::uint64_t(x) + width > screen_width_ || std::uint64_t(y) + height > screen_height_ ||
        width > 0x7fff || height > 0x7fff) {
      return AppError::capture_failed("Display area lies outside the screen");
    }
    // Inside the held picture: its pixels, at its own coordinates.
    xcb_drawable_t source = root_;
    // Only an area wholly inside is read from the pixmap. With 800x600 held at (100, 50), a
    // 200x100 grab at (300, 150) ends at (500, 250), within (900, 650), and is read at (200, 100)
    // of the pixmap; one that sticks out anywhere shows the live screen.
    if (held_.pixmap && x >= held_.x && y >= held_.y && std::int64_t{x} + width <= std::int64_t{held_.x} + held_.width &&
        std::int64_t{y} + height <= std::int64_t{held_.y} + held_.height) {
      source = held_.pixmap;
      x -= held_.x;
      y -= held_.y;
    }
    // The size check comes first, since put_back_under_overlay writes into the rows it has
    // confirmed. With nothing held, pixmap is 0 and does not equal the root window.
    auto as_held = [&](std::uint8_t* data, std::size_t length) -> Result<ServerPixels> {
      auto pixels = checked_pixels(data, length, width, height);
      if (pixels && source == held_.pixmap) put_back_under_overlay(data, pixels->pitch, x, y, width, height);
      return pixels;
    };
    const std::size_t needed = std::size_t{width} * height * 4;
    // A failed ensure_segment clears shm_present_, and this same grab goes on with the plain
    // request; a refused shared memory read is returned as an error instead.
    if (shm_present_ && ensure_segment(needed)) {
      xcb_generic_error_t* err = nullptr;
      XReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
          conn_,
          xcb_shm_get_image(conn_, source, std::int16_t(x), std::int16_t(y), std::uint16_t(width),
                            std::uint16_t(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0),
          &err));
      if (!reply) {
        AppError e = x_error("Screen read failed", err);
        std::free(err);
        return e;
      }
      // The reply brings no pixels, only the count of bytes written to segment_, which must not
      // lead a reader past its end.
      if (reply->size > segment_size_) return AppError::capture_failed("Image buffer mismatch");
      return as_held(segment_, reply->size);
    }
    xcb_generic_error_t* err = nullptr;
    plain_reply_.reset(xcb_get_image_reply(
        conn_,
        xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, source, std::int16_t(x), std::int16_t(y),
                      std::uint16_t(width), std::uint16_t(height), ~0u),
        &err));
    if (!plain_reply_) {
      AppError e = x_error("Screen read failed", err);
      std::free(err);
      return e;
    }
    return as_held(xcb_get_image_data(plain_reply_.get()), std::size_t(xcb_get_image_data_length(plain_reply_.get())));
  }

  // Can turn from true to false at a grab, when the segment cannot be made or attached.
  bool uses_shared_memory() const override { return shm_present_; }
  void release_shared_memory() override { release_segment(); }

  // Copies an area of the root into a pixmap on the server, so later grabs inside it see this
  // moment however the screen changes. The previous picture is dropped first, so after a failure
  // nothing is held and grabs read the live screen. Unlike in a grab, an empty area is an error.
  Status hold_screen(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) override {
    release_held_screen();
    if (width == 0 || height == 0 || x < 0 || y < 0 || std::uint64_t(x) + width > screen_width_ ||
        std::uint64_t(y) + height > screen_height_ || width > 0x7fff || height > 0x7fff) {
      return AppError::capture_failed("Display area lies outside the screen");
    }
    const xcb_pixmap_t pixmap = xcb_generate_id(conn_);
    const xcb_gcontext_t gc = xcb_generate_id(conn_);
    // The windows on the root are part of the picture.
    const std::uint32_t mode[] = {XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS};
    // CopyArea needs a source and destination of the same depth, hence the root's.
    xcb_create_pixmap(conn_, root_depth_, pixmap, root_, std::uint16_t(width), std::uint16_t(height));
    xcb_create_gc(conn_, gc, pixmap, XCB_GC_SUBWINDOW_MODE, mode);
    // Checked: a server short of memory refuses the pixmap, and no grab may then read it.
    xcb_generic_error_t* err = xcb_request_check(
        conn_, xcb_copy_area_checked(conn_, root_, pixmap, gc, std::int16_t(x), std::int16_t(y), 0, 0,
                                     std::uint16_t(width), std::uint16_t(height)));
    xcb_free_gc(conn_, gc);
    if (err) {
      AppError e = x_error("Screen hold failed", err);
      std::free(err);
      xcb_free_pixmap(conn_, pixmap);
      xcb_flush(conn_);
      return e;
    }
    held_ = {pixmap, x, y, width, height, {}};
    return Status::success();
  }

  void release_held_screen() override {
    if (!held_.pixmap) return;
    xcb_free_pixmap(conn_, held_.pixmap);
    // Without the flush the request could sit in xcb's buffer, and the server would keep the
    // memory until something else sends it.
    xcb_flush(conn_);
    held_ = {};
  }

  // Makes the pixmap the window's background, so the server itself paints the picture when the
  // window is mapped. False means that nothing is held or that the server refused, as it does for
  // a window of another depth.
  bool show_held_screen_in(std::uint32_t window) override {
    if (!held_.pixmap) return false;
    const std::uint32_t background[] = {held_.pixmap};
    // Checked, so the window has it before whoever maps the window next asks for that.
    xcb_generic_error_t* err =
        xcb_request_check(conn_, xcb_change_window_attributes_checked(conn_, window, XCB_CW_BACK_PIXMAP, background));
    const bool shown = err == nullptr;
    std::free(err);
    return shown;
  }

  // Blends premultiplied pixels into the held pixmap and records what was there, so that grabs
  // still return the bare picture. overlay.x and overlay.y count from the held picture's corner,
  // and stride counts pixels, not bytes.
  bool lay_over_held_screen(const HeldOverlay& overlay) override {
    if (!held_.pixmap || !overlay.pixels || overlay.stride < overlay.width) return false;
    // Clip to the picture: an overlay at x -10 and 100 wide gives left 0 and right 90, so w is 90
    // and each source row starts at its pixel 10.
    const std::int64_t left = std::max<std::int64_t>(overlay.x, 0), top = std::max<std::int64_t>(overlay.y, 0);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{overlay.x} + overlay.width, held_.width);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{overlay.y} + overlay.height, held_.height);
    if (right <= left || bottom <= top) return false;
    const auto w = std::uint32_t(right - left), h = std::uint32_t(bottom - top);
    xcb_generic_error_t* err = nullptr;
    XReply<xcb_get_image_reply_t> under(xcb_get_image_reply(
        conn_,
        xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, held_.pixmap, std::int16_t(left), std::int16_t(top),
                      std::uint16_t(w), std::uint16_t(h), ~0u),
        &err));
    std::free(err);
    if (!under) return false;
    const std::uint8_t* data = xcb_get_image_data(under.get());
    const std::size_t length = std::size_t(xcb_get_image_data_length(under.get()));
    const std::size_t pitch = length / h;
    if (pitch < std::size_t{w} * 4) return false;
    // This copy must be taken before blending, as later grabs restore the covered pixels from it.
    Overlaid laid{std::int32_t(left), std::int32_t(top), w, h, pitch, std::vector<std::uint8_t>(data, data + length)};
    std::vector<std::uint8_t> blended = laid.under;
    for (std::uint32_t row = 0; row < h; ++row) {
      const std::uint32_t* src = overlay.pixels + std::size_t(top - overlay.y + row) * overlay.stride + (left - overlay.x);
      std::uint8_t* dst = blended.data() + std::size_t{row} * pitch;
      for (std::uint32_t col = 0; col < w; ++col, dst += 4) {
        const std::uint32_t px = src[col];
        // Alpha 128 leaves keep at 127: an overlay value of 64 over 200 gives 64 + (25400 + 127) /
        // 255 = 164. Adding 127 rounds to the nearest value, and a pixel of all zeros leaves the
        // picture as it was.
        const std::uint32_t keep = 255 - (px >> 24);
        // Premultiplied "over": the picture's colour plus what shows through it.
        for (int c = 0; c < 3; ++c) {
          const std::uint32_t over = (px >> (8 * c)) & 0xffu;
          dst[c] = std::uint8_t(std::min<std::uint32_t>(255, over + (dst[c] * keep + 127) / 255));
        }
      }
    }
    // In bands that fit a request (without BIG-REQUESTS a request is at most 256 KiB).
    const std::size_t request_bytes = std::size_t{xcb_get_maximum_request_length(conn_)} * 4;
    const std::size_t rows_per_band = std::max<std::size_t>(1, (request_bytes - 64) / pitch);
    const xcb_gcontext_t gc = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc, held_.pixmap, 0, nullptr);
    xcb_void_cookie_t last{};
    for (std::uint32_t row = 0; row < h; row += std::uint32_t(rows_per_band)) {
      const auto rows = std::uint32_t(std::min<std::size_t>(rows_per_band, h - row));
      last = xcb_put_image_checked(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, held_.pixmap, gc, std::uint16_t(w),
                                   std::uint16_t(rows), std::int16_t(left), std::int16_t(top + row), 0, root_depth_,
                                   std::uint32_t(pitch * rows), blended.data() + std::size_t{row} * pitch);
    }
    xcb_free_gc(conn_, gc);
    // Checked: the pixmap holds it before any window that maps next shows it.
    err = xcb_request_check(conn_, last);
    const bool laid_in = err == nullptr;
    std::free(err);
    // Kept also when refused: a band of it may be in, and grabs put what lay under back.
    held_.overlaid.push_back(std::move(laid));
    return laid_in;
  }

  // With no background the server leaves the window's area alone when it is mapped or exposed,
  // instead of painting the held picture there.
  void clear_background_of(std::uint32_t window) override {
    const std::uint32_t none[] = {XCB_BACK_PIXMAP_NONE};
    xcb_change_window_attributes(conn_, window, XCB_CW_BACK_PIXMAP, none);
    xcb_flush(conn_);
  }

 private:
  // Only 32-bit pixels of 8-bit blue, green, red (the usual 24- and 32-bit depths).
  Status check_format(const xcb_setup_t* setup, const xcb_screen_t* screen) {
    bool pixels_32 = false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
      if (it.data->depth == screen->root_depth) pixels_32 = it.data->bits_per_pixel == 32;
    }
    bool masks = false;
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
        // Only the root's own visual counts, since its masks describe the pixels read from the
        // root window.
        if (v.data->visual_id != screen->root_visual) continue;
        masks = v.data->red_mask == 0xff0000 && v.data->green_mask == 0xff00 && v.data->blue_mask == 0xff;
      }
    }
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || !pixels_32 || !masks) {
      return AppError::capture_failed("Unsupported screen pixel format");
    }
    return Status::success();
  }

  // The held pixels a grab of (x, y, width, height) of the held rectangle finds
  // under what was laid over them, put back into its rows: the last laid first, since
  // what lay under it may hold an earlier one.
  void put_back_under_overlay(std::uint8_t* data, std::size_t pitch, std::int32_t x, std::int32_t y,
                              std::uint32_t width, std::uint32_t height) const {
    for (auto it = held_.overlaid.rbegin(); it != held_.overlaid.rend(); ++it) {
      const Overlaid& laid = *it;
      const std::int64_t left = std::max<std::int64_t>(x, laid.x), top = std::max<std::int64_t>(y, laid.y);
      const std::int64_t right = std::min<std::int64_t>(std::int64_t{x} + width, std::int64_t{laid.x} + laid.width);
      const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{y} + height, std::int64_t{laid.y} + laid.height);
      // Areas apart only vertically need no test: bottom is then not above top, and the row loop
      // does not run.
      if (right <= left) continue;
      for (std::int64_t row = top; row < bottom; ++row) {
        // Each side is offset from its own corner: a grab at x 20 over an overlay at x 50 starts
        // writing 30 pixels, or 120 bytes, into its row and reads from byte 0 of the saved one.
        // The pixmap itself keeps the overlay.
        std::memcpy(data + std::size_t(row - y) * pitch + std::size_t(left - x) * 4,
                    laid.under.data() + std::size_t(row - laid.y) * laid.pitch + std::size_t(left - laid.x) * 4,
                    std::size_t(right - left) * 4);
      }
    }
  }

  // Rows may be padded, so the pitch comes from the length: 4000 bytes over 10 rows is 400, enough
  // for 100 pixels. The height must not be 0.
  static Result<ServerPixels> checked_pixels(const std::uint8_t* data, std::size_t length, std::uint32_t width,
                                             std::uint32_t height) {
    const std::size_t pitch = length / height;
    if (pitch < std::size_t{width} * 4) return AppError::capture_failed("Image buffer mismatch");
    return ServerPixels{data, pitch, width, height};
  }

  // A segment at least `size` bytes large, attached to the server and made resident
  // once (in one call where the kernel has it) so no grab pays for page faults. A
  // failed attach (a server on another machine, no shared memory allowed) turns
  // shared memory off for this grabber.
  bool ensure_segment(std::size_t size) {
    // A larger segment is kept for smaller grabs; growing means a new one, which ends the life of
    // pixels borrowed from the old.
    if (segment_ && segment_size_ >= size) return true;
    release_segment();
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return shm_present_ = false;
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return shm_present_ = false;
    }
    seg_ = xcb_generate_id(conn_);
    // The check waits for the server's answer, so both sides have attached before the segment is
    // marked for removal.
    xcb_generic_error_t* err = xcb_request_check(conn_, xcb_shm_attach_checked(conn_, seg_, std::uint32_t(id), 0));
    // Marked for removal at once: the segment goes away with its last user, also
    // when the process dies.
    shmctl(id, IPC_RMID, nullptr);
    if (err) {
      std::free(err);
      shmdt(addr);
      seg_ = 0;
      return shm_present_ = false;
    }
    segment_ = static_cast<std::uint8_t*>(addr);
    segment_size_ = size;
#ifdef MADV_POPULATE_WRITE
    if (::madvise(addr, size, MADV_POPULATE_WRITE) != 0) std::memset(segment_, 0, size);
#else
    std::memset(segment_, 0, size);
#endif
    return true;
  }

  void release_segment() {
    if (!segment_) return;
    xcb_shm_detach(conn_, seg_);
    xcb_flush(conn_);
    shmdt(segment_);
    segment_ = nullptr;
    segment_size_ = 0;
    seg_ = 0;
  }

  xcb_connection_t* conn_;
  xcb_window_t root_ = 0;
  std::uint8_t root_depth_ = 0;
  // What lay_over_held_screen() covered: the held pixels under it, as they came.
  struct Overlaid {
    // Position within the held picture, not on the screen.
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    std::size_t pitch = 0;
    std::vector<std::uint8_t> under;
  };
  struct Held {
    // 0 means nothing is held; the position below is on the root window.
    xcb_pixmap_t pixmap = 0;
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    std::vector<Overlaid> overlaid;
  } held_;
  std::uint32_t screen_width_ = 0;
  std::uint32_t screen_height_ = 0;
  // True only if asked for and offered by the server; once a segment cannot be made or attached,
  // it stays false for this grabber.
  bool shm_present_ = false;
  xcb_shm_seg_t seg_ = 0;
  std::uint8_t* segment_ = nullptr;
  std::size_t segment_size_ = 0;
  XReply<xcb_get_image_reply_t> plain_reply_;  // the last plain grab's pixels, kept until the next
};

}  // namespace

Status bgrx_to_rgba(const std::uint8_t* src, std::size_t length, std::uint32_t width, std::uint32_t height,
                    std::uint8_t* dst, std::size_t dst_stride) {
  if (width == 0 || height == 0) return Status::success();
  const std::size_t pitch = length / height;
  const std::size_t row_bytes = std::size_t{width} * 4;
  if (row_bytes > pitch || row_bytes > dst_stride) return AppError::capture_failed("Image buffer mismatch");
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* in = src + std::size_t{y} * pitch;
    std::uint8_t* out = dst + std::size_t{y} * dst_stride;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint32_t px;
      std::memcpy(&px, in + std::size_t{x} * 4, 4);
      // On a little-endian machine the hex bytes 10 20 30 00 (blue, green, red, unused) load as
      // 0x00302010 and become 0xff102030, stored as 30 20 10 ff. The fourth source byte is ignored
      // and alpha is set to opaque.
      const std::uint32_t rgba = 0xff000000u | ((px & 0xffu) << 16) | (px & 0xff00u) | ((px >> 16) & 0xffu);
      std::memcpy(out + std::size_t{x} * 4, &rgba, 4);
    }
  }
  return Status::success();
}

Result<RgbaImage> ScreenGrabber::grab(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
  RgbaImage image{width, height, resident_buffer(std::size_t{width} * height * 4)};
  if (Status grabbed = grab_into(x, y, width, height, image.pixels.data(), std::size_t{width} * 4); !grabbed) {
    return grabbed.error();
  }
  return image;
}

Result<std::unique_ptr<ScreenGrabber>> ScreenGrabber::open(Options options) {
  xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(conn)) {
    // xcb_connect returns an object even when it fails, and that object must still be
    // disconnected.
    xcb_disconnect(conn);
    return AppError::capture_failed("Cannot connect to the X display");
  }
  // From here the grabber owns conn, so a failed init closes it through the destructor.
  auto grabber = std::make_unique<X11ScreenGrabber>(conn);
  if (Status ready = grabber->init(options); !ready) return ready.error();
  return std::unique_ptr<ScreenGrabber>(std::move(grabber));
}

// reserve fixes the block first, its pages are then populated in one call, and resize zeroes the
// bytes without moving them, as the capacity is already there.
std::vector<std::uint8_t> resident_buffer(std::size_t size) {
  std::vector<std::uint8_t> buffer;
  buffer.reserve(size);
#ifdef MADV_POPULATE_WRITE
  // Only whole pages inside the block; a kernel without the request faults as usual.
  const std::uintptr_t page = 4096;
  // The start rounds up and the end rounds down: a block of 0x3000 bytes at 0x1010 gives 0x2000 to
  // 0x4000, two whole pages. A small block may hold none, and the test below skips it.
  const auto start = (reinterpret_cast<std::uintptr_t>(buffer.data()) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(buffer.data()) + size) & ~(page - 1);
  if (size > 0 && end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#endif
  buffer.resize(size);
  return buffer;
}

// Waits until the server has handled what was sent on Qt's own connection, so that a grab made
// afterwards over another connection finds it done. Does nothing without a QGuiApplication or when
// Qt is not running on X11.
void sync_application_display() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* conn = x11 ? x11->connection() : nullptr;
  if (!conn || xcb_connection_has_error(conn)) return;
  // A reply comes only after every request sent before it has been handled.
  std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
}

// Uses a short-lived grabber whose connection closes on return; shared memory is off because no
// pixels are read.
Result<std::vector<Display>> list_displays() {
  auto grabber = ScreenGrabber::open({.shared_memory = false});
  if (!grabber) return grabber.error();
  return (*grabber)->displays();
}

}  // namespace pixtrove::platform
