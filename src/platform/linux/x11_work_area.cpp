/*
 * Finds the usable part of the current desktop from properties on the X11 root window. One
 * connection, closed on return, serves the whole call. The desktop index is read first because it
 * selects which four values of the work area list are returned. An unreadable index falls back to
 * desktop 0, while an unreadable or short list, or an area of zero size, gives no result.
 */
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include "platform/work_area.h"

namespace pixtrove::platform {
namespace {

struct Free {
  void operator()(void* p) const { std::free(p); }
};

// The 1 asks only for an atom that already exists; an unknown name gives XCB_ATOM_NONE, which
// cardinals() turns into null.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  std::unique_ptr<xcb_intern_atom_reply_t, Free> reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, std::uint16_t(std::char_traits<char>::length(name)), name), nullptr));
  return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The CARDINAL values of a root-window property (at most `count`).
std::unique_ptr<xcb_get_property_reply_t, Free> cardinals(xcb_connection_t* c, xcb_window_t root, xcb_atom_t property,
                                                          std::uint32_t count) {
  if (property == XCB_ATOM_NONE) return nullptr;
  std::unique_ptr<xcb_get_property_reply_t, Free> reply(
      xcb_get_property_reply(c, xcb_get_property(c, 0, root, property, XCB_ATOM_CARDINAL, 0, count), nullptr));
  // An absent property has format 0. One of another type may still say 32 but carries no value, so
  // callers check the length too.
  if (!reply || reply->format != 32) return nullptr;
  return reply;
}

}  // namespace

std::optional<WorkArea> desktop_work_area() {
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c(xcb_connect(nullptr, nullptr), xcb_disconnect);
  if (!c || xcb_connection_has_error(c.get())) return std::nullopt;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data;
  if (!screen) return std::nullopt;

  std::uint32_t desktop = 0;
  if (auto current = cardinals(c.get(), screen->root, atom(c.get(), "_NET_CURRENT_DESKTOP"), 1);
      current && xcb_get_property_value_length(current.get()) >= 4) {
    desktop = *static_cast<const std::uint32_t*>(xcb_get_property_value(current.get()));
  }
  // Four values per desktop: x, y, width, height. Far more desktops than anyone has.
  if (desktop >= 64) return std::nullopt;
  auto areas = cardinals(c.get(), screen->root, atom(c.get(), "_NET_WORKAREA"), 4 * (desktop + 1));
  // The length is in bytes: desktop 2 needs 48, and its four values start at index 8.
  if (!areas || std::uint32_t(xcb_get_property_value_length(areas.get())) < 16 * (desktop + 1)) return std::nullopt;
  const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(areas.get())) + 4 * desktop;
  if (v[2] == 0 || v[3] == 0) return std::nullopt;
  return WorkArea{std::int32_t(v[0]), std::int32_t(v[1]), v[2], v[3]};
}

}  // namespace pixtrove::platform
