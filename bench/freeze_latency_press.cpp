// The whole freeze road as a user sees it, for the app or for a reference tool: on
// $DISPLAY, small patches at the probe points (override-redirect windows of our own
// just above the test picture) take a new colour at every step. The freeze is started
// (the app: Ctrl+Shift+R through XTEST; "flameshot": `flameshot gui`) and the root
// window's pixels are read back until every probe shows a frozen picture: a colour
// that is no longer what the patch shows live. For the app the frozen colour must
// also be one the patch had within the last moments before the press (the new
// picture, never an earlier one); Flameshot dims its frozen picture, so for it any
// colour other than the live one counts. Escape closes the overlay between runs.
// Usage: bench_freeze_latency_press RUNS app|flameshot X,Y [X,Y ...]
// Prints one line per run and "median <ms>".
#include <spawn.h>
#include <sys/wait.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPatch = 6;

struct Display {
  xcb_connection_t* conn = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_key_symbols_t* symbols = nullptr;
};

struct Probe {
  int x, y;
  xcb_window_t patch;
};

// Step i's colour: an odd multiplier makes every step of a run (far fewer than 2^24)
// a colour of its own, so an earlier run's frozen colour never passes for a new one.
std::uint32_t colour(unsigned step) { return (step * 2654435761u) & 0xffffffu; }

void paint(const Display& d, const std::vector<Probe>& probes, unsigned step) {
  const std::uint32_t value[] = {colour(step)};
  for (const Probe& p : probes) {
    xcb_change_window_attributes(d.conn, p.patch, XCB_CW_BACK_PIXEL, value);
    xcb_clear_area(d.conn, 0, p.patch, 0, 0, 0, 0);
  }
  xcb_flush(d.conn);
}

std::vector<std::uint32_t> sample(const Display& d, const std::vector<Probe>& probes) {
  std::vector<xcb_get_image_cookie_t> cookies;
  for (const Probe& p : probes) {
    cookies.push_back(xcb_get_image(d.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, d.screen->root, std::int16_t(p.x),
                                    std::int16_t(p.y), 1, 1, ~0u));
  }
  std::vector<std::uint32_t> out;
  for (auto cookie : cookies) {
    xcb_get_image_reply_t* reply = xcb_get_image_reply(d.conn, cookie, nullptr);
    std::uint32_t v = 0xffffffff;
    if (reply) {
      const std::uint8_t* bgrx = xcb_get_image_data(reply);
      v = (std::uint32_t{bgrx[2]} << 16) | (std::uint32_t{bgrx[1]} << 8) | bgrx[0];
      std::free(reply);
    }
    out.push_back(v);
  }
  return out;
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

// The live desktop a freeze must cover. With the app running, on top of its windows
// (its overlay keeps itself above later windows); for Flameshot, which does not, just
// above the test picture (the lowest mapped full-screen window), with nothing else
// on the screen then.
void stack_patches(const Display& d, const std::vector<Probe>& probes, bool on_top) {
  if (on_top) {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    for (const Probe& p : probes) xcb_configure_window(d.conn, p.patch, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_flush(d.conn);
    return;
  }
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(d.conn, xcb_query_tree(d.conn, d.screen->root), nullptr);
  if (!tree) return;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  xcb_window_t picture = XCB_WINDOW_NONE;
  for (int i = 0; i < xcb_query_tree_children_length(tree) && picture == XCB_WINDOW_NONE; ++i) {
    xcb_get_window_attributes_reply_t* a =
        xcb_get_window_attributes_reply(d.conn, xcb_get_window_attributes(d.conn, children[i]), nullptr);
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(d.conn, xcb_get_geometry(d.conn, children[i]), nullptr);
    if (a && a->map_state == XCB_MAP_STATE_VIEWABLE && g && g->width == d.screen->width_in_pixels &&
        g->height == d.screen->height_in_pixels) {
      picture = children[i];
    }
    std::free(a);
    std::free(g);
  }
  std::free(tree);
  for (const Probe& p : probes) {
    const std::uint32_t values[] = {picture, XCB_STACK_MODE_ABOVE};
    if (picture != XCB_WINDOW_NONE) {
      xcb_configure_window(d.conn, p.patch, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
    } else {
      xcb_configure_window(d.conn, p.patch, XCB_CONFIG_WINDOW_STACK_MODE, &values[1]);
    }
  }
  xcb_flush(d.conn);
}

// Steps until every probe shows a frozen colour (see the file's head); -1 on time-out.
double watch(const Display& d, const std::vector<Probe>& probes, unsigned& step, bool strict, Clock::time_point t0,
             std::chrono::milliseconds limit) {
  // The colours of the last steps before the press, oldest first.
  std::deque<std::uint32_t> recent;
  for (unsigned back = 24; back > 0; --back) recent.push_back(colour(step - back));
  while (Clock::now() - t0 < limit) {
    paint(d, probes, ++step);
    const std::uint32_t live = colour(step), before = colour(step - 1);
    bool all = true;
    for (std::uint32_t v : sample(d, probes)) {
      const bool frozen = v != live && v != before &&
                          (!strict || std::find(recent.begin(), recent.end(), v) != recent.end());
      all = all && frozen;
    }
    if (all) return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // Colours from just before the press on count as the new picture; each run's are its own.
    if (strict) recent.push_back(live);
  }
  return -1;
}

void start_flameshot_gui() {
  pid_t pid = 0;
  char arg0[] = "flameshot", arg1[] = "gui";
  char* argv[] = {arg0, arg1, nullptr};
  if (posix_spawnp(&pid, "flameshot", nullptr, nullptr, argv, environ) == 0) {
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s RUNS app|flameshot X,Y [X,Y ...]\n", argv[0]);
    return 2;
  }
  const int runs = std::max(1, std::atoi(argv[1]));
  const bool app = std::strcmp(argv[2], "flameshot") != 0;
  Display d;
  d.conn = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(d.conn)) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  d.screen = xcb_setup_roots_iterator(xcb_get_setup(d.conn)).data;
  d.symbols = xcb_key_symbols_alloc(d.conn);

  std::vector<Probe> probes;
  for (int i = 3; i < argc; ++i) {
    Probe p{};
    if (std::sscanf(argv[i], "%d,%d", &p.x, &p.y) != 2) return 2;
    p.patch = xcb_generate_id(d.conn);
    const std::uint32_t values[] = {0, 1};
    xcb_create_window(d.conn, XCB_COPY_FROM_PARENT, p.patch, d.screen->root, std::int16_t(p.x - kPatch / 2),
                      std::int16_t(p.y - kPatch / 2), kPatch, kPatch, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      d.screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(d.conn, p.patch);
    probes.push_back(p);
  }
  unsigned step = 1000;
  xcb_flush(d.conn);
  stack_patches(d, probes, app);
  paint(d, probes, step);

  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    for (int k = 0; k < 20; ++k) {
      paint(d, probes, ++step);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto t0 = Clock::now();
    const auto wall = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch());
    if (app) keys(d, {0xffe3 /* Control_L */, 0xffe1 /* Shift_L */, 0x72 /* r */});
    else start_flameshot_gui();
    const double took = watch(d, probes, step, app, t0, std::chrono::seconds(20));
    if (took < 0) {
      std::fprintf(stderr, "the frozen picture did not show at every probe\n");
      return 1;
    }
    ms.push_back(took);
    std::printf("run %d: %.1f ms (pressed at %.1f ms since the epoch)\n", i + 1, took, wall.count());
    std::fflush(stdout);
    // Escape until the probes show the live patches again: the overlay is gone.
    bool closed = false;
    for (int k = 0; k < 40 && !closed; ++k) {
      keys(d, {0xff1b /* Escape */});
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      stack_patches(d, probes, app);
      paint(d, probes, ++step);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      closed = sample(d, probes) == std::vector<std::uint32_t>(probes.size(), colour(step));
    }
    if (!closed) {
      std::fprintf(stderr, "the overlay did not close\n");
      return 1;
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf("median %.1f\n", ms[ms.size() / 2]);
  xcb_key_symbols_free(d.symbols);
  xcb_disconnect(d.conn);
  return 0;
}
