// A hidden window leaving the X11 screen. The window counts as gone once the window
// on the screen that holds it (the window manager's frame, or the window itself)
// is unmapped or destroyed. Where a compositor owns the screen (an owner of the
// _NET_WM_CM_S<screen> selection) the screen changes only when the compositor draws
// it, so the window is gone once the drawing on the root window reported after that
// unmap covers the watched area. The watch's own connection sees the unmap and the
// drawing in the order the server handled them, so drawing from before the unmap
// is never taken for the compositor's frame without the window.
#include <poll.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/x11_reply.h"
#include "platform/window_leave.h"

namespace pixtrove::platform {
namespace {

// A window manager nests its frames only a few levels deep.
constexpr int kMaxAncestors = 16;

class X11WindowLeaveWatch final : public WindowLeaveWatch {
 public:
  X11WindowLeaveWatch(xcb_connection_t* conn, int screen_number) : conn_(conn), screen_number_(screen_number) {}
  ~X11WindowLeaveWatch() override { xcb_disconnect(conn_); }

  void start(xcb_window_t window, const ScreenArea& area) {
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    auto screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number_ && screens.rem; ++i) xcb_screen_next(&screens);
    root_ = screens.data ? screens.data->root : XCB_NONE;
    top_ = top_level_of(window);
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn_, top_, XCB_CW_EVENT_MASK, &mask);
    XReply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, top_), nullptr));
    gone_ = !attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE;
    composited_ = compositor_running();
    if (composited_) watch_drawing(area);
    // The watch is in place before the caller sends the hide.
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  }

  bool wait_gone(std::chrono::steady_clock::time_point deadline) override {
    for (;;) {
      bool drawn = false;
      while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
        drawn |= take(event);
        std::free(event);
      }
      if (drawn && gone_) drawn_over_ = area_drawn();
      if (done()) return true;
      if (xcb_connection_has_error(conn_) || (composited_ && !damage_)) return false;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{xcb_get_file_descriptor(conn_), POLLIN, 0};
      (void)::poll(&fd, 1, int(std::min<long long>(left.count(), 1000)));
    }
  }

 private:
  bool done() const { return gone_ && (!composited_ || drawn_over_); }

  xcb_window_t top_level_of(xcb_window_t window) {
    for (int i = 0; i < kMaxAncestors; ++i) {
      XReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, window), nullptr));
      if (!tree || tree->parent == XCB_NONE || tree->parent == tree->root) return window;
      window = tree->parent;
    }
    return window;
  }

  bool compositor_running() {
    const std::string name = "_NET_WM_CM_S" + std::to_string(screen_number_);
    XReply<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 1, std::uint16_t(name.size()), name.c_str()), nullptr));
    if (!atom || atom->atom == XCB_NONE) return false;
    XReply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, atom->atom), nullptr));
    return owner && owner->owner != XCB_NONE;
  }

  // Every drawing on the root window (the compositor's frames among them) reported
  // as its rectangle; without the extensions the caller's deadline decides.
  void watch_drawing(const ScreenArea& area) {
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(conn_, &xcb_damage_id);
    const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(conn_, &xcb_xfixes_id);
    if (!damage || !damage->present || !fixes || !fixes->present) return;
    std::free(xcb_xfixes_query_version_reply(conn_, xcb_xfixes_query_version(conn_, 5, 0), nullptr));
    std::free(xcb_damage_query_version_reply(conn_, xcb_damage_query_version(conn_, 1, 1), nullptr));
    damage_event_ = damage->first_event + XCB_DAMAGE_NOTIFY;
    const xcb_rectangle_t rect{std::int16_t(std::clamp(area.x, -32768, 32767)),
                               std::int16_t(std::clamp(area.y, -32768, 32767)),
                               std::uint16_t(std::min<std::uint32_t>(area.width, 0xffff)),
                               std::uint16_t(std::min<std::uint32_t>(area.height, 0xffff))};
    area_ = xcb_generate_id(conn_);
    xcb_xfixes_create_region(conn_, area_, 1, &rect);
    drawn_ = xcb_generate_id(conn_);
    xcb_xfixes_create_region(conn_, drawn_, 0, nullptr);
    left_ = xcb_generate_id(conn_);
    xcb_xfixes_create_region(conn_, left_, 0, nullptr);
    damage_ = xcb_generate_id(conn_);
    xcb_damage_create(conn_, damage_, root_, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
  }

  // One event; whether it was drawing on the screen.
  bool take(const xcb_generic_event_t* event) {
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == XCB_UNMAP_NOTIFY) {
      gone_ |= reinterpret_cast<const xcb_unmap_notify_event_t*>(event)->window == top_;
    } else if (type == XCB_DESTROY_NOTIFY) {
      gone_ |= reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window == top_;
    } else if (damage_ && type == damage_event_) {
      // Drawing from before the unmap may still show the window.
      if (gone_) pending_.push_back(reinterpret_cast<const xcb_damage_notify_event_t*>(event)->area);
      return gone_;
    }
    return false;
  }

  // Whether the drawing since the unmap covers the area.
  bool area_drawn() {
    const xcb_xfixes_region_t batch = xcb_generate_id(conn_);
    xcb_xfixes_create_region(conn_, batch, std::uint32_t(pending_.size()), pending_.data());
    pending_.clear();
    xcb_xfixes_union_region(conn_, drawn_, batch, drawn_);
    xcb_xfixes_destroy_region(conn_, batch);
    xcb_xfixes_subtract_region(conn_, area_, drawn_, left_);
    XReply<xcb_xfixes_fetch_region_reply_t> left(
        xcb_xfixes_fetch_region_reply(conn_, xcb_xfixes_fetch_region(conn_, left_), nullptr));
    return left && (left->extents.width == 0 || left->extents.height == 0);
  }

  xcb_connection_t* conn_;
  int screen_number_;
  xcb_window_t root_ = XCB_NONE, top_ = XCB_NONE;
  bool gone_ = false, composited_ = false, drawn_over_ = false;
  std::uint8_t damage_event_ = 0;
  xcb_damage_damage_t damage_ = XCB_NONE;
  xcb_xfixes_region_t area_ = XCB_NONE, drawn_ = XCB_NONE, left_ = XCB_NONE;
  std::vector<xcb_rectangle_t> pending_;
};

}  // namespace

std::unique_ptr<WindowLeaveWatch> WindowLeaveWatch::start(std::uintptr_t window, ScreenArea area) {
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen_number);
  if (!conn || xcb_connection_has_error(conn)) {
    if (conn) xcb_disconnect(conn);
    return nullptr;
  }
  auto watch = std::make_unique<X11WindowLeaveWatch>(conn, screen_number);
  watch->start(xcb_window_t(window), area);
  return watch;
}

}  // namespace pixtrove::platform
