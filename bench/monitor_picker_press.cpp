// Presses Enter on $DISPLAY through XTEST once for every empty line read on stdin,
// or clicks the first button at "X Y" for a line that names a point, over a
// connection opened at start, so the monitor picker benchmark times the save from
// the press itself and not from a key tool's start-up. For each line it prints the
// wall-clock instant the press (or the button press) was sent, in ms since the
// epoch, once the X server has taken it.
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
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
  const auto round_trip = [conn] { std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr)); };
  std::string line;
  while (std::getline(std::cin, line)) {
    int x = 0, y = 0;
    const bool click = std::sscanf(line.c_str(), "%d %d", &x, &y) == 2;
    if (click) {
      // The pointer is there before the instant is taken: only the click is timed.
      xcb_test_fake_input(conn, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, std::int16_t(x), std::int16_t(y), 0);
      round_trip();
    }
    const auto at = std::chrono::system_clock::now();
    const std::uint8_t press = click ? XCB_BUTTON_PRESS : XCB_KEY_PRESS;
    const std::uint8_t release = click ? XCB_BUTTON_RELEASE : XCB_KEY_RELEASE;
    const xcb_keycode_t detail = click ? 1 : code;
    xcb_test_fake_input(conn, press, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(conn, release, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    // A round trip: the server has taken both events before the instant is reported.
    round_trip();
    const double ms = std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
    std::printf("%.3f\n", ms);
    std::fflush(stdout);
  }
  xcb_key_symbols_free(symbols);
  xcb_disconnect(conn);
  return 0;
}
