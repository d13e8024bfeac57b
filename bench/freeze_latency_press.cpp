// The whole freeze road as a user sees it, for the app or for a reference tool: on
// $DISPLAY, small patches at the probe points (override-redirect windows of our own
// just above the test picture) take a new colour at every step. The freeze is started
// (the app: Ctrl+Shift+R through XTEST; "flameshot": `flameshot gui` started here;
// "flameshot-key": Ctrl+Alt+P through XTEST, which the window manager's key binding
// turns into `flameshot gui`, as its users start it) and the root
// window's pixels are read back until every probe shows a frozen picture: a colour
// that is no longer what the patch shows live. For the app the frozen colour must
// also be one the patch had within the last moments before the press (the new
// picture, never an earlier one); Flameshot dims its frozen picture, so for it any
// colour other than the live one counts. A probe counts as frozen only once its
// colour has stayed for 300 ms and 60 steps: with a compositor the screen shows the
// patches' colours a little late, and a late live colour is no frozen picture; the
// time is when that colour came. Escape closes the overlay between runs.
// Beside the picture each run times the first window mapped after the start (from
// then on the tool's window takes the mouse), when the server sends its map event,
// read on a connection and thread of its own so that a probe reading stuck behind a
// busy server never makes it late, and, with --toolbar=X,Y,RRGGBB (one or more), the
// toolbar's colour on screen at every such point (the overlay whole). --step=N starts the patches'
// colours at step N, so separate calls never share a colour. Steps come at most one
// a millisecond: an unpaced loop (and, with a compositor, its repaint of every step)
// kept the X server over half busy, and every other client's request queued behind it.
// Usage: bench_freeze_latency_press RUNS app|flameshot|flameshot-key [--toolbar=X,Y,RRGGBB ...] [--step=N] X,Y [X,Y ...]
// Prints one line per run and "median picture|mapped|toolbar <ms>".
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
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPatch = 6;
constexpr std::chrono::microseconds kStepEvery{1000};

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

struct Toolbar {
  int x = -1, y = -1;
  std::uint32_t rgb = 0;
};

struct Times {
  double picture = -1, mapped = -1, toolbar = -1;
};

double since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

bool near(std::uint32_t a, std::uint32_t b) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > 3) return false;
  }
  return true;
}

// The moments windows other than the patches were mapped, as their map events came.
class MapWatch {
 public:
  explicit MapWatch(const std::vector<Probe>& probes) {
    for (const Probe& p : probes) patches_.push_back(p.patch);
    conn_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn_)) return;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    const std::uint32_t events[] = {XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
    // Checked, so no map comes before the watch is in place.
    std::free(xcb_request_check(conn_, xcb_change_window_attributes_checked(conn_, root, XCB_CW_EVENT_MASK, events)));
    thread_ = std::thread([this] { run(); });
  }
  // The connection stays open until exit: a thread blocked on it cannot be woken.
  ~MapWatch() { thread_.detach(); }

  // The first map at or after `t0`, in ms after it; -1 when none came yet.
  double first_since(Clock::time_point t0) const {
    std::lock_guard hold(lock_);
    for (Clock::time_point at : maps_) {
      if (at >= t0) return std::chrono::duration<double, std::milli>(at - t0).count();
    }
    return -1;
  }

 private:
  void run() {
    while (xcb_generic_event_t* e = xcb_wait_for_event(conn_)) {
      const auto at = Clock::now();
      if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY) {
        const xcb_window_t w = reinterpret_cast<xcb_map_notify_event_t*>(e)->window;
        if (std::find(patches_.begin(), patches_.end(), w) == patches_.end()) {
          std::lock_guard hold(lock_);
          maps_.push_back(at);
        }
      }
      std::free(e);
    }
  }

  std::vector<xcb_window_t> patches_;
  xcb_connection_t* conn_ = nullptr;
  mutable std::mutex lock_;
  std::vector<Clock::time_point> maps_;
  std::thread thread_;
};

// A colour on screen since when, over how many steps.
struct Held {
  std::uint32_t value = 0xffffffff;
  double since = 0;
  unsigned since_step = 0;
  void see(std::uint32_t v, double now, unsigned step) {
    if (v == value) return;
    value = v;
    since = now;
    since_step = step;
  }
  // Unchanged for a while though the patches took a new colour at every step: with
  // a compositor the screen shows a patch's colours a little late, so only a colour
  // that stays is a frozen picture (or the toolbar).
  bool stays(double now, unsigned step) const { return now - since >= kSteady && step - since_step >= 60; }
  // Long enough to outlast the compositor's stalls on a loaded machine.
  static constexpr double kSteady = 300;
};

// Steps until every probe shows a frozen colour (see the file's head) and the
// toolbar, when asked for, shows at all its points; times (when the colour came, at
// the last point to get it) stay -1 on time-out.
Times watch(const Display& d, const std::vector<Probe>& probes, const std::vector<Toolbar>& toolbar, const MapWatch& maps,
            unsigned& step, bool strict, Clock::time_point t0, std::chrono::milliseconds limit) {
  // The colours of the last steps up to the press, oldest first: the one on screen
  // at the press among them, which a paced loop's grab often finds.
  std::deque<std::uint32_t> recent;
  for (unsigned back = 24; back-- > 0;) recent.push_back(colour(step - back));
  Times t;
  std::vector<Probe> points = probes;
  for (const Toolbar& at : toolbar) points.push_back({at.x, at.y, XCB_WINDOW_NONE});
  std::vector<Held> held(points.size());
  auto next = Clock::now();
  while (Clock::now() - t0 < limit) {
    next = std::max(next + kStepEvery, Clock::now());
    std::this_thread::sleep_until(next);
    paint(d, probes, ++step);
    const std::vector<std::uint32_t> seen = sample(d, points);
    const double now = since(t0);
    if (t.mapped < 0) t.mapped = maps.first_since(t0);
    for (std::size_t i = 0; i < points.size(); ++i) held[i].see(seen[i], now, step);
    bool all = true;
    double latest = 0;
    for (std::size_t i = 0; i < probes.size(); ++i) {
      const std::uint32_t v = held[i].value;
      const bool frozen = held[i].stays(now, step) &&
                          (!strict || std::find(recent.begin(), recent.end(), v) != recent.end());
      all = all && frozen;
      latest = std::max(latest, held[i].since);
    }
    if (all && t.picture < 0) t.picture = latest;
    if (!toolbar.empty() && t.toolbar < 0) {
      bool shown = true;
      double last = 0;
      for (std::size_t k = 0; k < toolbar.size(); ++k) {
        const Held& at = held[probes.size() + k];
        shown = shown && near(at.value, toolbar[k].rgb) && at.stays(now, step);
        last = std::max(last, at.since);
      }
      if (shown) t.toolbar = last;
    }
    if (t.picture >= 0 && (toolbar.empty() || t.toolbar >= 0)) break;
    // Colours from just before the press on count as the new picture; each run's are its own.
    if (strict) recent.push_back(colour(step));
  }
  if (t.mapped < 0) t.mapped = maps.first_since(t0);
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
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
    std::fprintf(stderr, "usage: %s RUNS app|flameshot|flameshot-key [--toolbar=X,Y,RRGGBB ...] [--step=N] X,Y [X,Y ...]\n", argv[0]);
    return 2;
  }
  const int runs = std::max(1, std::atoi(argv[1]));
  const bool by_key = std::strcmp(argv[2], "flameshot-key") == 0;
  const bool app = !by_key && std::strcmp(argv[2], "flameshot") != 0;
  Display d;
  d.conn = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(d.conn)) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  d.screen = xcb_setup_roots_iterator(xcb_get_setup(d.conn)).data;
  d.symbols = xcb_key_symbols_alloc(d.conn);

  std::vector<Probe> probes;
  std::vector<Toolbar> toolbar;
  unsigned step = 1000;
  for (int i = 3; i < argc; ++i) {
    if (Toolbar at; std::sscanf(argv[i], "--toolbar=%d,%d,%x", &at.x, &at.y, &at.rgb) == 3) {
      toolbar.push_back(at);
      continue;
    }
    if (std::sscanf(argv[i], "--step=%u", &step) == 1) continue;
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
  xcb_flush(d.conn);
  stack_patches(d, probes, app);
  paint(d, probes, step);
  const MapWatch map_watch(probes);

  std::vector<double> pictures, maps, toolbars;
  bool failed = false;
  for (int i = 0; i < runs; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    for (int k = 0; k < 20; ++k) {
      paint(d, probes, ++step);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto t0 = Clock::now();
    const auto wall = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch());
    if (app) keys(d, {0xffe3 /* Control_L */, 0xffe1 /* Shift_L */, 0x72 /* r */});
    else if (by_key) keys(d, {0xffe3 /* Control_L */, 0xffe9 /* Alt_L */, 0x70 /* p */});
    else start_flameshot_gui();
    const Times took = watch(d, probes, toolbar, map_watch, step, app, t0, std::chrono::seconds(20));
    // A run whose picture never showed is reported and the overlay closed all the same.
    if (took.picture < 0) {
      std::fprintf(stderr, "run %d: the frozen picture did not show at every probe\n", i + 1);
      failed = true;
    } else {
      pictures.push_back(took.picture);
    }
    if (took.mapped >= 0) maps.push_back(took.mapped);
    if (took.toolbar >= 0) toolbars.push_back(took.toolbar);
    std::printf("run %d: picture %.1f ms, mapped %.1f ms, toolbar %.1f ms (pressed at %.1f ms since the epoch)\n", i + 1,
                took.picture, took.mapped, took.toolbar, wall.count());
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
  std::printf("median picture %.1f\n", median(pictures));
  std::printf("median mapped %.1f\n", median(maps));
  if (!toolbar.empty()) std::printf("median toolbar %.1f\n", median(toolbars));
  xcb_key_symbols_free(d.symbols);
  xcb_disconnect(d.conn);
  return failed ? 1 : 0;
}
