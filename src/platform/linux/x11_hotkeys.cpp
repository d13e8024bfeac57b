#include "platform/linux/x11_hotkeys.h"

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
// xkb.h names a structure member "explicit".
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pixtrove::platform {
namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

struct Grab {
  std::vector<xcb_keycode_t> keycodes;
  std::uint16_t mask = 0;  // X modifier mask without the lock keys
  HotkeyHandler handler;
};

struct ModifierMasks {
  std::uint16_t alt = XCB_MOD_MASK_1;
  std::uint16_t super = XCB_MOD_MASK_4;
  std::uint16_t num_lock = XCB_MOD_MASK_2;
};

}  // namespace

struct X11Hotkeys::Impl {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  xcb_window_t wake_window = 0;
  HotkeyPoster post;
  ModifierMasks masks;
  bool detectable_repeat = false;
  std::atomic<bool> stopping{false};
  std::thread thread;

  mutable std::mutex mu;  // guards grabs and syms
  xcb_key_symbols_t* syms = nullptr;
  std::map<std::uint32_t, Grab> grabs;

  // Event thread only: the grabbed keys now held down, to their id.
  std::map<xcb_keycode_t, std::uint32_t> held;
  xcb_generic_event_t* pending = nullptr;

  ~Impl() {
    if (syms) xcb_key_symbols_free(syms);
    if (conn) xcb_disconnect(conn);
  }

  std::uint16_t x_mask(std::uint8_t modifiers) const {
    std::uint16_t m = 0;
    if (modifiers & kHotkeyAlt) m |= masks.alt;
    if (modifiers & kHotkeyControl) m |= XCB_MOD_MASK_CONTROL;
    if (modifiers & kHotkeyShift) m |= XCB_MOD_MASK_SHIFT;
    if (modifiers & kHotkeySuper) m |= masks.super;
    return m;
  }
  std::uint16_t relevant(std::uint16_t state) const {
    return state & (XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | masks.alt | masks.super);
  }
  std::vector<std::uint16_t> lock_variants(std::uint16_t mask) const {
    return {mask, static_cast<std::uint16_t>(mask | XCB_MOD_MASK_LOCK),
            static_cast<std::uint16_t>(mask | masks.num_lock),
            static_cast<std::uint16_t>(mask | XCB_MOD_MASK_LOCK | masks.num_lock)};
  }

  void find_modifier_masks();
  void enable_detectable_repeat();
  std::vector<xcb_keycode_t> keycodes_for(std::uint32_t keysym);
  void ungrab_keys(const Grab& g);
  void sync();
  void run();
  xcb_generic_event_t* next_event();
  bool is_repeat_release(const xcb_key_release_event_t* release);
  void on_press(const xcb_key_press_event_t* ev);
  void on_release(const xcb_key_release_event_t* ev);
  void deliver(std::uint32_t id, KeyState state);
};

void X11Hotkeys::Impl::find_modifier_masks() {
  XcbPtr<xcb_get_modifier_mapping_reply_t> reply(
      xcb_get_modifier_mapping_reply(conn, xcb_get_modifier_mapping(conn), nullptr));
  if (!reply) return;
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply.get());
  const int per = reply->keycodes_per_modifier;
  ModifierMasks found{0, 0, 0};
  // Only Mod1..Mod5 can carry Alt, Super or Num Lock.
  for (int mod = 3; mod < 8; ++mod) {
    for (int i = 0; i < per; ++i) {
      xcb_keycode_t code = codes[mod * per + i];
      if (code == 0) continue;
      for (int col = 0; col < 4; ++col) {
        xcb_keysym_t sym = xcb_key_symbols_get_keysym(syms, code, col);
        auto bit = static_cast<std::uint16_t>(1u << mod);
        if (sym == XK_Num_Lock) found.num_lock |= bit;
        if (sym == XK_Alt_L || sym == XK_Alt_R || sym == XK_Meta_L || sym == XK_Meta_R) found.alt |= bit;
        if (sym == XK_Super_L || sym == XK_Super_R) found.super |= bit;
      }
    }
  }
  if (found.alt) masks.alt = found.alt;
  if (found.super) masks.super = found.super;
  if (found.num_lock) masks.num_lock = found.num_lock;
}

// A held key repeats as presses only, without the release between them.
void X11Hotkeys::Impl::enable_detectable_repeat() {
  XcbPtr<xcb_xkb_use_extension_reply_t> use(
      xcb_xkb_use_extension_reply(conn, xcb_xkb_use_extension(conn, 1, 0), nullptr));
  if (!use || !use->supported) return;
  const std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
  XcbPtr<xcb_xkb_per_client_flags_reply_t> flags(xcb_xkb_per_client_flags_reply(
      conn, xcb_xkb_per_client_flags(conn, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
  detectable_repeat = flags && (flags->value & flag);
}

// The keys whose unshifted symbol is the keysym; only when there is none, any key
// that carries it on another level (the keypad digits sit on the Num Lock level).
std::vector<xcb_keycode_t> X11Hotkeys::Impl::keycodes_for(std::uint32_t keysym) {
  std::vector<xcb_keycode_t> out;
  const xcb_setup_t* setup = xcb_get_setup(conn);
  for (int code = setup->min_keycode; code <= setup->max_keycode; ++code) {
    auto kc = static_cast<xcb_keycode_t>(code);
    if (xcb_key_symbols_get_keysym(syms, kc, 0) == keysym) out.push_back(kc);
  }
  if (!out.empty()) return out;
  XcbPtr<xcb_keycode_t> codes(xcb_key_symbols_get_keycode(syms, keysym));
  for (const xcb_keycode_t* c = codes.get(); c && *c != XCB_NO_SYMBOL; ++c) out.push_back(*c);
  return out;
}

void X11Hotkeys::Impl::ungrab_keys(const Grab& g) {
  for (xcb_keycode_t code : g.keycodes) {
    for (std::uint16_t m : lock_variants(g.mask)) xcb_ungrab_key(conn, code, root, m);
  }
}

// A round trip: once it answers, the server has carried out every earlier request,
// so a released combination is free for other clients when we return.
void X11Hotkeys::Impl::sync() {
  std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
}

xcb_generic_event_t* X11Hotkeys::Impl::next_event() {
  if (pending) return std::exchange(pending, nullptr);
  return xcb_wait_for_event(conn);
}

// Without detectable repeat, a held key sends release and press with one timestamp.
bool X11Hotkeys::Impl::is_repeat_release(const xcb_key_release_event_t* release) {
  if (detectable_repeat) return false;
  xcb_flush(conn);
  pending = xcb_poll_for_queued_event(conn);
  if (!pending || (pending->response_type & 0x7f) != XCB_KEY_PRESS) return false;
  auto* press = reinterpret_cast<xcb_key_press_event_t*>(pending);
  if (press->detail != release->detail || press->time != release->time) return false;
  std::free(std::exchange(pending, nullptr));
  return true;
}

void X11Hotkeys::Impl::deliver(std::uint32_t id, KeyState state) {
  HotkeyHandler handler;
  {
    std::lock_guard lock(mu);
    auto it = grabs.find(id);
    if (it == grabs.end()) return;
    handler = it->second.handler;
  }
  if (handler) post([handler, id, state] { handler(id, state); });
}

void X11Hotkeys::Impl::on_press(const xcb_key_press_event_t* ev) {
  if (held.contains(ev->detail)) return;  // auto-repeat of a key already down
  std::optional<std::uint32_t> id;
  {
    std::lock_guard lock(mu);
    const std::uint16_t mask = relevant(ev->state);
    for (const auto& [gid, g] : grabs) {
      if (g.mask != mask) continue;
      for (xcb_keycode_t c : g.keycodes) {
        if (c == ev->detail) id = gid;
      }
    }
  }
  if (!id) return;
  held[ev->detail] = *id;
  deliver(*id, KeyState::Pressed);
}

void X11Hotkeys::Impl::on_release(const xcb_key_release_event_t* ev) {
  if (is_repeat_release(ev)) return;
  auto it = held.find(ev->detail);
  if (it == held.end()) return;
  std::uint32_t id = it->second;
  held.erase(it);
  deliver(id, KeyState::Released);
}

void X11Hotkeys::Impl::run() {
  while (xcb_generic_event_t* raw = next_event()) {
    XcbPtr<xcb_generic_event_t> ev(raw);
    switch (ev->response_type & 0x7f) {
      case XCB_KEY_PRESS:
        on_press(reinterpret_cast<xcb_key_press_event_t*>(ev.get()));
        break;
      case XCB_KEY_RELEASE:
        on_release(reinterpret_cast<xcb_key_release_event_t*>(ev.get()));
        break;
      case XCB_MAPPING_NOTIFY: {
        std::lock_guard lock(mu);
        xcb_refresh_keyboard_mapping(syms, reinterpret_cast<xcb_mapping_notify_event_t*>(ev.get()));
        break;
      }
      case XCB_CLIENT_MESSAGE:
        if (stopping) return;
        break;
      default:
        break;
    }
  }
}

X11Hotkeys::X11Hotkeys(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<X11Hotkeys>> X11Hotkeys::connect(HotkeyPoster post, const std::string& display) {
  auto impl = std::make_unique<Impl>();
  int screen_num = 0;
  impl->conn = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_num);
  if (xcb_connection_has_error(impl->conn)) {
    return AppError::other("cannot connect to the X display for global shortcuts");
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(impl->conn));
  for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return AppError::other("X display has no screen for global shortcuts");
  impl->root = it.data->root;
  impl->post = std::move(post);
  impl->syms = xcb_key_symbols_alloc(impl->conn);

  // A window of our own, only so that the event thread can be woken to stop.
  impl->wake_window = xcb_generate_id(impl->conn);
  xcb_create_window(impl->conn, 0, impl->wake_window, impl->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  impl->find_modifier_masks();
  impl->enable_detectable_repeat();
  xcb_flush(impl->conn);

  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    pthread_setname_np(pthread_self(), "x11-hotkeys");
    raw->run();
  });
  return std::unique_ptr<X11Hotkeys>(new X11Hotkeys(std::move(impl)));
}

X11Hotkeys::~X11Hotkeys() {
  ungrab_all();
  impl_->stopping = true;
  xcb_client_message_event_t wake{};
  wake.response_type = XCB_CLIENT_MESSAGE;
  wake.format = 32;
  wake.window = impl_->wake_window;
  xcb_send_event(impl_->conn, 0, impl_->wake_window, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&wake));
  xcb_flush(impl_->conn);
  if (impl_->thread.joinable()) impl_->thread.join();
  std::free(impl_->pending);
}

Status X11Hotkeys::grab(std::uint32_t id, HotkeyCombo combo, HotkeyHandler handler) {
  ungrab(id);
  std::lock_guard lock(impl_->mu);
  Grab g;
  g.keycodes = impl_->keycodes_for(combo.keysym);
  if (g.keycodes.empty()) return AppError::other("the keyboard has no key for this shortcut");
  g.mask = impl_->x_mask(combo.modifiers);
  g.handler = std::move(handler);

  std::vector<xcb_void_cookie_t> cookies;
  for (xcb_keycode_t code : g.keycodes) {
    for (std::uint16_t m : impl_->lock_variants(g.mask)) {
      cookies.push_back(xcb_grab_key_checked(impl_->conn, 0, impl_->root, m, code,
                                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
  }
  bool refused = false;
  std::uint8_t error_code = 0;
  for (auto cookie : cookies) {
    XcbPtr<xcb_generic_error_t> err(xcb_request_check(impl_->conn, cookie));
    if (err && !refused) {
      refused = true;
      error_code = err->error_code;
    }
  }
  if (refused) {
    impl_->ungrab_keys(g);
    impl_->sync();
    if (error_code == XCB_ACCESS) return AppError::other("the key combination is held by another program");
    return AppError::other("the X server refused the key grab (error " + std::to_string(error_code) + ")");
  }
  impl_->grabs[id] = std::move(g);
  return Status::success();
}

void X11Hotkeys::ungrab(std::uint32_t id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->grabs.find(id);
  if (it == impl_->grabs.end()) return;
  impl_->ungrab_keys(it->second);
  impl_->sync();
  impl_->grabs.erase(it);
}

void X11Hotkeys::ungrab_all() {
  std::lock_guard lock(impl_->mu);
  for (const auto& [id, g] : impl_->grabs) impl_->ungrab_keys(g);
  impl_->sync();
  impl_->grabs.clear();
}

bool X11Hotkeys::is_grabbed(std::uint32_t id) const {
  std::lock_guard lock(impl_->mu);
  return impl_->grabs.contains(id);
}

}  // namespace pixtrove::platform
