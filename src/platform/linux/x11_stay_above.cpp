#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/stay_above.h"

namespace pixtrove::platform {
namespace {

struct Free {
  void operator()(void* p) const { std::free(p); }
};

// The window's ancestor that is a child of the root: what the server stacks.
xcb_window_t root_child(xcb_connection_t* c, xcb_window_t window) {
  for (int depth = 0; depth < 16 && window != XCB_WINDOW_NONE; ++depth) {
    std::unique_ptr<xcb_query_tree_reply_t, Free> tree(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
    if (!tree) return XCB_WINDOW_NONE;
    if (tree->parent == tree->root) return window;
    window = tree->parent;
  }
  return XCB_WINDOW_NONE;
}

// Brings `window` back on top when a mapped sibling lies above it. A window manager
// holds the stacking of the windows it frames (a request to restack ours goes to it,
// and it keeps its above layer over ordinary windows), but not of override-redirect
// windows (notifications, tooltips, other programs' overlays): such a window is put
// just below ours, everything else keeping its order.
void raise_if_covered(xcb_connection_t* c, xcb_window_t root, xcb_window_t window) {
  const xcb_window_t top = root_child(c, window);
  if (top == XCB_WINDOW_NONE) return;
  std::unique_ptr<xcb_query_tree_reply_t, Free> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
  if (!tree) return;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  // Children come bottom to top: only those after ours can cover it, and only when mapped.
  int at = count - 1;
  while (at >= 0 && children[at] != top) --at;
  if (at < 0) return;
  bool managed_above = false;
  for (int i = at + 1; i < count; ++i) {
    std::unique_ptr<xcb_get_window_attributes_reply_t, Free> attrs(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr));
    if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    if (!attrs->override_redirect) {
      managed_above = true;
      continue;
    }
    const std::uint32_t below[] = {top, XCB_STACK_MODE_BELOW};
    xcb_configure_window(c, children[i], XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, below);
  }
  if (managed_above) {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  }
  xcb_flush(c);
}

class Watcher {
 public:
  ~Watcher() { stop(); }

  void start(xcb_window_t window) {
    std::lock_guard hold(lock_);
    stop_locked();
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return;
    thread_ = std::thread([this, window, wake = wake_] { watch(window, wake); });
  }

  void stop() {
    std::lock_guard hold(lock_);
    stop_locked();
  }

 private:
  void stop_locked() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
    wake_ = -1;
  }

  static void watch(xcb_window_t window, int wake) {
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c(xcb_connect(nullptr, nullptr), xcb_disconnect);
    if (!c || xcb_connection_has_error(c.get())) return;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data->root;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c.get(), root, XCB_CW_EVENT_MASK, &mask);
    raise_if_covered(c.get(), root, window);
    pollfd fds[2] = {{xcb_get_file_descriptor(c.get()), POLLIN, 0}, {wake, POLLIN, 0}};
    while (!xcb_connection_has_error(c.get())) {
      bool restacked = false;
      while (std::unique_ptr<xcb_generic_event_t, Free> event{xcb_poll_for_event(c.get())}) {
        const auto type = event->response_type & 0x7f;
        restacked |= type == XCB_MAP_NOTIFY || type == XCB_CONFIGURE_NOTIFY || type == XCB_CIRCULATE_NOTIFY ||
                     type == XCB_REPARENT_NOTIFY;
      }
      if (restacked) raise_if_covered(c.get(), root, window);
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
    }
  }

  std::mutex lock_;
  std::thread thread_;
  int wake_ = -1;
};

Watcher& watcher() {
  static Watcher w;
  return w;
}

}  // namespace

void keep_window_above(std::uint32_t window) { watcher().start(window); }
void stop_keeping_window_above() { watcher().stop(); }

}  // namespace pixtrove::platform
