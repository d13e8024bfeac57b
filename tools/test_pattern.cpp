// Paints the known test picture (test_pattern.h) over the whole X screen in an
// override-redirect window, prints "ready" once it is on the server, and paints it
// anew with the seed of each number read from standard input. Ends at end of input
// or on SIGTERM; "lower" and "raise" restack it. Used by the grab tests, the
// end-to-end tests and the benchmarks.
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "test_pattern.h"

namespace {

void paint(xcb_connection_t* conn, xcb_pixmap_t pixmap, xcb_gcontext_t gc, std::uint16_t width, std::uint16_t height,
           std::uint32_t seed) {
  // Requests are bounded in size; send the picture in bands of rows.
  const std::uint32_t max_bytes = xcb_get_maximum_request_length(conn) * 4 - 64;
  const std::uint32_t rows_per_band = std::max<std::uint32_t>(1, max_bytes / (std::uint32_t(width) * 4));
  std::vector<std::uint8_t> band;
  for (std::uint32_t top = 0; top < height; top += rows_per_band) {
    const std::uint32_t rows = std::min<std::uint32_t>(rows_per_band, height - top);
    band.resize(std::size_t(width) * rows * 4);
    for (std::uint32_t y = 0; y < rows; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const auto px = pixtrove::test_pattern::pixel(x, top + y, seed);
        std::uint8_t* out = &band[(std::size_t(y) * width + x) * 4];
        out[0] = px.b;
        out[1] = px.g;
        out[2] = px.r;
        out[3] = 0;
      }
    }
    xcb_put_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, width, std::uint16_t(rows), 0, std::int16_t(top), 0,
                  24, std::uint32_t(band.size()), band.data());
  }
}

}  // namespace

int main() {
  xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(conn)) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  if (screen->root_depth != 24) {
    std::fprintf(stderr, "needs a 24-bit screen\n");
    return 1;
  }
  const std::uint16_t width = screen->width_in_pixels, height = screen->height_in_pixels;
  xcb_pixmap_t pixmap = xcb_generate_id(conn);
  xcb_create_pixmap(conn, 24, pixmap, screen->root, width, height);
  xcb_gcontext_t gc = xcb_generate_id(conn);
  xcb_create_gc(conn, gc, pixmap, 0, nullptr);

  xcb_window_t window = xcb_generate_id(conn);
  const std::uint32_t values[] = {pixmap, 1};
  xcb_create_window(conn, 24, window, screen->root, 0, 0, width, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values);
  std::uint32_t seed = 0;
  paint(conn, pixmap, gc, width, height, seed);
  xcb_map_window(conn, window);
  std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));  // round trip: all done
  std::cout << "ready" << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    // "lower" and "raise" restack the picture, so windows mapped later (which a
    // window manager stacks below override-redirect ones) can be brought into view.
    if (line == "lower" || line == "raise") {
      const std::uint32_t mode = line == "lower" ? XCB_STACK_MODE_BELOW : XCB_STACK_MODE_ABOVE;
      xcb_configure_window(conn, window, XCB_CONFIG_WINDOW_STACK_MODE, &mode);
      std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
      std::cout << "ready" << std::endl;
      continue;
    }
    try {
      seed = std::uint32_t(std::stoul(line));
    } catch (...) {
      continue;
    }
    paint(conn, pixmap, gc, width, height, seed);
    xcb_clear_area(conn, 0, window, 0, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    std::cout << "ready" << std::endl;
  }
  xcb_disconnect(conn);
  return 0;
}
