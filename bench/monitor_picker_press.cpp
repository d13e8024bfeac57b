// Presses Enter on $DISPLAY through XTEST once for every line read on stdin, over a
// connection opened at start, so the monitor picker benchmark times the save from
// the press itself and not from a key tool's start-up. For each press it prints the
// wall-clock instant the press was sent, in ms since the epoch, once the X server
// has taken it.
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int main() {
  xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(conn)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(conn);
  xcb_keycode_t* codes = symbols ? xcb_key_symbols_get_keycode(symbols, 0xff0d) : nullptr;  // XK_Return
  if (!codes || codes[0] == XCB_NO_SYMBOL) {
    std::fprintf(stderr, "no key code for Return\n");
    return 2;
  }
  const xcb_keycode_t code = codes[0];
  std::free(codes);
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto at = std::chrono::system_clock::now();
    xcb_test_fake_input(conn, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(conn, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    // A round trip: the server has taken both events before the instant is reported.
    std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    const double ms = std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
    std::printf("%.3f\n", ms);
    std::fflush(stdout);
  }
  xcb_key_symbols_free(symbols);
  xcb_disconnect(conn);
  return 0;
}
