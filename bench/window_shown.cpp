// Prints the wall-clock time (ms since the epoch) at which a window of the given
// process first becomes viewable, then exits. The start-up benchmark runs it beside
// each subject: polling with an xdotool process per look lags the real map by tens
// to hundreds of milliseconds on a busy machine, more than the figures it measures.
// Usage: bench_window_shown PID [MIN_WIDTH]
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "xcb_reply.h"

namespace {

struct Watch {
  xcb_connection_t* connection = nullptr;
  xcb_atom_t pid_atom = XCB_NONE;
  std::uint32_t pid = 0;
  int min_width = 0;
};

bool is_viewable_window_of(const Watch& w, xcb_window_t window) {
  auto pid = take(xcb_get_property_reply(
      w.connection, xcb_get_property(w.connection, 0, window, w.pid_atom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
  if (!pid || xcb_get_property_value_length(pid.get()) != 4) return false;
  std::uint32_t value = 0;
  std::memcpy(&value, xcb_get_property_value(pid.get()), sizeof value);
  if (value != w.pid) return false;
  auto attributes =
      take(xcb_get_window_attributes_reply(w.connection, xcb_get_window_attributes(w.connection, window), nullptr));
  auto geometry = take(xcb_get_geometry_reply(w.connection, xcb_get_geometry(w.connection, window), nullptr));
  // Tool windows of the process (a tray icon, a 1x1 helper) are not the window.
  return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE && geometry &&
         geometry->width >= w.min_width;
}

// Top-level client windows sit at most two levels down: under the root, or inside a
// window manager's frame.
bool find_viewable(const Watch& w, xcb_window_t window, int depth) {
  if (depth > 0 && is_viewable_window_of(w, window)) return true;
  if (depth == 2) return false;
  auto tree = take(xcb_query_tree_reply(w.connection, xcb_query_tree(w.connection, window), nullptr));
  if (!tree) return false;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  for (int i = 0; i < count; ++i) {
    if (find_viewable(w, children[i], depth + 1)) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PID [MIN_WIDTH]\n", argv[0]);
    return 2;
  }
  Watch w;
  w.pid = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  w.min_width = argc > 2 ? std::atoi(argv[2]) : 100;
  w.connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(w.connection)) {
    std::fprintf(stderr, "cannot connect to the X server\n");
    return 1;
  }
  const char name[] = "_NET_WM_PID";
  auto atom = take(
      xcb_intern_atom_reply(w.connection, xcb_intern_atom(w.connection, 0, sizeof name - 1, name), nullptr));
  if (!atom) return 1;
  w.pid_atom = atom->atom;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(w.connection)).data->root;
  while (!find_viewable(w, root, 0)) {
    if (xcb_connection_has_error(w.connection)) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::printf("%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
  xcb_disconnect(w.connection);
  return 0;
}
