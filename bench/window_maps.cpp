// Prints a line "<ms since the epoch> <window>" each time a top-level window whose
// title is one of the given ones is mapped, as the map event arrives, until stdin
// closes. A window manager's frame counts by the title of the window it holds. Polling
// the window tree would lag the map by as long as one pass over it takes.
// Usage: bench_window_maps TITLE [TITLE...]
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "xcb_reply.h"

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto reply = take(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::string(name).size(), name), nullptr));
  return reply ? reply->atom : XCB_NONE;
}

std::string title_of(xcb_connection_t* c, xcb_window_t window, xcb_atom_t net_name, xcb_atom_t utf8) {
  const xcb_atom_t wm_name = XCB_ATOM_WM_NAME, string = XCB_ATOM_STRING;
  for (auto [property, type] : {std::pair{net_name, utf8}, std::pair{wm_name, string}}) {
    auto reply = take(xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 256), nullptr));
    if (reply && xcb_get_property_value_length(reply.get()) > 0) {
      return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                         std::size_t(xcb_get_property_value_length(reply.get())));
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TITLE [TITLE...]\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> titles(argv + 1, argv + argc);
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "cannot connect to the X server\n");
    return 1;
  }
  const xcb_atom_t net_name = atom(c, "_NET_WM_NAME"), utf8 = atom(c, "UTF8_STRING");
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(c);
  std::printf("ready\n");
  std::fflush(stdout);

  const auto titled = [&](xcb_window_t window) {
    for (const auto& t : titles) {
      if (title_of(c, window, net_name, utf8) == t) return true;
    }
    return false;
  };
  pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    while (auto* event = xcb_poll_for_event(c)) {
      if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
        const auto at = std::chrono::system_clock::now().time_since_epoch();
        const xcb_window_t window = reinterpret_cast<xcb_map_notify_event_t*>(event)->window;
        bool match = titled(window);
        if (!match) {
          auto tree = take(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
          const int count = tree ? xcb_query_tree_children_length(tree.get()) : 0;
          for (int i = 0; i < count && !match; ++i) match = titled(xcb_query_tree_children(tree.get())[i]);
        }
        if (match) {
          std::printf("%.1f %u\n", std::chrono::duration<double, std::milli>(at).count(), window);
          std::fflush(stdout);
        }
      }
      std::free(event);
    }
    if (xcb_connection_has_error(c)) return 1;
    if (::poll(fds, 2, -1) < 0) return 1;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buffer[64];
      if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
    }
  }
  xcb_disconnect(c);
  return 0;
}
