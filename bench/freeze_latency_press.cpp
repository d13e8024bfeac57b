// The whole freeze road as a user sees it: on $DISPLAY, press the selectRegion
// shortcut (Ctrl+Shift+R) through XTEST and time until the overlay's toolbar is
// on screen, read back from the X server at one pixel inside the toolbar's top
// padding. Escape closes the overlay between runs.
// Usage: bench_freeze_latency_press RUNS PROBE_X PROBE_Y
// Prints one line per run and "median <ms>".
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The toolbar's background, #141416.
constexpr std::uint8_t kToolbar[3] = {0x14, 0x14, 0x16};

struct Display {
  xcb_connection_t* conn = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_key_symbols_t* symbols = nullptr;
};

bool probe_is_toolbar(const Display& d, int x, int y) {
  auto cookie = xcb_get_image(d.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, d.screen->root, std::int16_t(x), std::int16_t(y), 1, 1,
                              ~0u);
  xcb_get_image_reply_t* reply = xcb_get_image_reply(d.conn, cookie, nullptr);
  if (!reply) return false;
  const std::uint8_t* bgrx = xcb_get_image_data(reply);
  const bool match = bgrx[2] == kToolbar[0] && bgrx[1] == kToolbar[1] && bgrx[0] == kToolbar[2];
  std::free(reply);
  return match;
}

void keys(const Display& d, std::initializer_list<xcb_keysym_t> syms) {
  std::vector<xcb_keycode_t> codes;
  for (xcb_keysym_t s : syms) {
    xcb_keycode_t* c = xcb_key_symbols_get_keycode(d.symbols, s);
    if (c) codes.push_back(c[0]);
    std::free(c);
  }
  for (xcb_keycode_t c : codes) xcb_test_fake_input(d.conn, XCB_KEY_PRESS, c, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
    xcb_test_fake_input(d.conn, XCB_KEY_RELEASE, *it, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }
  xcb_flush(d.conn);
}

// Polls the probe until it shows (or stops showing) the toolbar; false on time-out.
bool wait_probe(const Display& d, int x, int y, bool toolbar, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (probe_is_toolbar(d, x, y) == toolbar) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s RUNS PROBE_X PROBE_Y\n", argv[0]);
    return 2;
  }
  const int runs = std::max(1, std::atoi(argv[1]));
  const int x = std::atoi(argv[2]);
  const int y = std::atoi(argv[3]);
  Display d;
  d.conn = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(d.conn)) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  d.screen = xcb_setup_roots_iterator(xcb_get_setup(d.conn)).data;
  d.symbols = xcb_key_symbols_alloc(d.conn);

  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    if (!wait_probe(d, x, y, false, std::chrono::seconds(10))) {
      std::fprintf(stderr, "the overlay did not close\n");
      return 1;
    }
    // Let the back end finish hiding and deleting before the next freeze.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const auto t0 = Clock::now();
    const auto wall = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch());
    keys(d, {0xffe3 /* Control_L */, 0xffe1 /* Shift_L */, 0x72 /* r */});
    if (!wait_probe(d, x, y, true, std::chrono::seconds(20))) {
      std::fprintf(stderr, "the overlay did not show its toolbar\n");
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::printf("run %d: %.1f ms (pressed at %.1f ms since the epoch)\n", i + 1, ms.back(), wall.count());
    std::fflush(stdout);
    // Escape again until the overlay is gone: the first may come before it has the keyboard.
    for (int tries = 0; tries < 20 && !wait_probe(d, x, y, false, std::chrono::milliseconds(500)); ++tries) {
      keys(d, {0xff1b /* Escape */});
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf("median %.1f\n", ms[ms.size() / 2]);
  xcb_key_symbols_free(d.symbols);
  xcb_disconnect(d.conn);
  return 0;
}
