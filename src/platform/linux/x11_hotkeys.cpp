/*
 * Turns key combinations into handler calls by grabbing keys on the X root window. connect opens a
 * private xcb connection and starts one thread that waits for its events, while grab and ungrab
 * send requests over the same connection from the caller's thread. A press is matched against the
 * grabs by keycode and modifier mask, remembered until its release, and handed to the poster with
 * the handler. The mutex covers the grabs and the keyboard tables, which the event thread rebuilds
 * when the layout changes. Destruction releases the grabs, wakes the thread and joins it before
 * the connection closes.
 */
#include "platform/linux/x11_hotkeys.h"

#include <X11/XF86keysym.h>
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

// xcb allocates replies, errors and events with malloc, so they must go back through free rather
// than delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

// One accepted shortcut; it stays in the map without keycodes while inactive, so that
// follow_layout can try it again.
struct Grab {
  HotkeyCombo combo;
  std::vector<xcb_keycode_t> keycodes;  // empty while the layout has no such key
  std::uint16_t mask = 0;               // X modifier mask without the lock keys
  HotkeyHandler handler;
};

// The defaults are the customary places (Mod1 for Alt, Mod2 for Num Lock, Mod4 for Super), used
// where the server's mapping names none.
struct ModifierMasks {
  std::uint16_t alt = XCB_MOD_MASK_1;
  std::uint16_t super = XCB_MOD_MASK_4;
  std::uint16_t num_lock = XCB_MOD_MASK_2;
};

struct NamedKeysym {
  HotkeyKey key;
  xcb_keysym_t keysym;
};

// Keys that are neither printable characters nor in the function key and keypad digit runs, whose
// keysyms keysym_of computes.
constexpr NamedKeysym kNamedKeysyms[] = {
    {HotkeyKey::KeypadAdd, XK_KP_Add},
    {HotkeyKey::KeypadSubtract, XK_KP_Subtract},
    {HotkeyKey::KeypadMultiply, XK_KP_Multiply},
    {HotkeyKey::KeypadDivide, XK_KP_Divide},
    {HotkeyKey::KeypadDecimal, XK_KP_Decimal},
    {HotkeyKey::KeypadEnter, XK_KP_Enter},
    {HotkeyKey::KeypadEqual, XK_KP_Equal},
    {HotkeyKey::Up, XK_Up},
    {HotkeyKey::Down, XK_Down},
    {HotkeyKey::Left, XK_Left},
    {HotkeyKey::Right, XK_Right},
    {HotkeyKey::Backspace, XK_BackSpace},
    {HotkeyKey::Tab, XK_Tab},
    {HotkeyKey::Enter, XK_Return},
    {HotkeyKey::Escape, XK_Escape},
    {HotkeyKey::Insert, XK_Insert},
    {HotkeyKey::Delete, XK_Delete},
    {HotkeyKey::Home, XK_Home},
    {HotkeyKey::End, XK_End},
    {HotkeyKey::PageUp, XK_Page_Up},
    {HotkeyKey::PageDown, XK_Page_Down},
    {HotkeyKey::CapsLock, XK_Caps_Lock},
    {HotkeyKey::NumLock, XK_Num_Lock},
    {HotkeyKey::ScrollLock, XK_Scroll_Lock},
    {HotkeyKey::PrintScreen, XK_Print},
    {HotkeyKey::Pause, XK_Pause},
    {HotkeyKey::VolumeUp, XF86XK_AudioRaiseVolume},
    {HotkeyKey::VolumeDown, XF86XK_AudioLowerVolume},
    {HotkeyKey::VolumeMute, XF86XK_AudioMute},
    {HotkeyKey::MediaPlayPause, XF86XK_AudioPlay},
    {HotkeyKey::MediaPause, XF86XK_AudioPause},
    {HotkeyKey::MediaStop, XF86XK_AudioStop},
    {HotkeyKey::MediaNext, XF86XK_AudioNext},
    {HotkeyKey::MediaPrevious, XF86XK_AudioPrev},
};

// Keysyms of printable ASCII are the characters themselves; letters are found by
// their lower-case keysym, which the unshifted level carries.
std::optional<xcb_keysym_t> keysym_of(HotkeyKey key) {
  if (is_character_key(key)) {
    const char c = key_character(key);
    if (c < ' ' || c > '~') return std::nullopt;
    return (c >= 'A' && c <= 'Z') ? static_cast<xcb_keysym_t>(c - 'A' + 'a') : static_cast<xcb_keysym_t>(c);
  }
  const auto n = static_cast<std::uint16_t>(key);
  // Both runs must be consecutive for the offset to hold: F5 lies 4 past F1, giving XK_F1 + 4,
  // which is XK_F5.
  if (key >= HotkeyKey::F1 && key <= HotkeyKey::F24) return XK_F1 + (n - static_cast<std::uint16_t>(HotkeyKey::F1));
  if (key >= HotkeyKey::Keypad0 && key <= HotkeyKey::Keypad9) {
    return XK_KP_0 + (n - static_cast<std::uint16_t>(HotkeyKey::Keypad0));
  }
  for (const auto& named : kNamedKeysyms) {
    if (named.key == key) return named.keysym;
  }
  return std::nullopt;
}

}  // namespace

struct X11Hotkeys::Impl {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  xcb_window_t wake_window = 0;
  HotkeyPoster post;
  bool detectable_repeat = false;
  std::uint8_t xkb_event = 0;  // first event code of XKB; 0 without it
  std::atomic<bool> stopping{false};
  std::thread thread;

  mutable std::mutex mu;  // guards grabs, syms and masks
  xcb_key_symbols_t* syms = nullptr;
  ModifierMasks masks;
  std::map<std::uint32_t, Grab> grabs;

  // Event thread only: the grabbed keys now held down, to their id.
  std::map<xcb_keycode_t, std::uint32_t> held;
  // An event that is_repeat_release read ahead and did not swallow; next_event returns it before
  // asking xcb for another.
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
  // Drops the lock and pointer button bits of an event's state, so that it can equal a Grab's mask
  // whatever locks are on. Reads masks, so the caller holds mu.
  std::uint16_t relevant(std::uint16_t state) const {
    return state & (XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | masks.alt | masks.super);
  }
  // The server matches a grab's modifiers exactly, so each lock state needs a grab of its own.
  // With Num Lock on Mod2, Control+Alt (0x0c) gives 0x0c, 0x0e, 0x1c and 0x1e.
  std::vector<std::uint16_t> lock_variants(std::uint16_t mask) const {
    return {mask, static_cast<std::uint16_t>(mask | XCB_MOD_MASK_LOCK),
            static_cast<std::uint16_t>(mask | masks.num_lock),
            static_cast<std::uint16_t>(mask | XCB_MOD_MASK_LOCK | masks.num_lock)};
  }

  void find_modifier_masks();
  void enable_detectable_repeat();
  void watch_layout_changes();
  std::vector<xcb_keycode_t> codes_at_level(xcb_keysym_t keysym, int col) const;
  std::vector<xcb_keycode_t> keycodes_for(HotkeyKey key) const;
  std::optional<AppError> grab_keys(const Grab& g);
  void ungrab_keys(const Grab& g);
  void follow_layout();
  void sync();
  void run();
  xcb_generic_event_t* next_event();
  bool is_repeat_release(const xcb_key_release_event_t* release);
  void on_press(const xcb_key_press_event_t* ev);
  void on_release(const xcb_key_release_event_t* ev);
  void deliver(std::uint32_t id, KeyState state);
};

// Looks up the keysyms of the keys bound to each modifier. It needs syms to be current, and leaves
// the masks as they were if the server sends no reply.
void X11Hotkeys::Impl::find_modifier_masks() {
  XcbPtr<xcb_get_modifier_mapping_reply_t> reply(
      xcb_get_modifier_mapping_reply(conn, xcb_get_modifier_mapping(conn), nullptr));
  if (!reply) return;
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply.get());
  const int per = reply->keycodes_per_modifier;
  ModifierMasks found{0, 0, 0};
  // Only Mod1..Mod5 can carry Alt, Super or Num Lock.
  for (int mod = 3; mod < 8; ++mod) {
    // The reply is a table of eight rows of per keycodes: with 4 per row, Mod1 (row 3) occupies
    // codes[12] to codes[15], and its bit is 1 << 3, or 0x08. Unused places hold 0.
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
  // Start from the defaults so that a modifier bound to no key still has a mask; with a zero,
  // Alt+K would be the same grab as plain K.
  masks = ModifierMasks{};
  if (found.alt) masks.alt = found.alt;
  if (found.super) masks.super = found.super;
  if (found.num_lock) masks.num_lock = found.num_lock;
}

// A held key repeats as presses only, without the release between them.
void X11Hotkeys::Impl::enable_detectable_repeat() {
  // Passed as both the bit to change and its new value. The reply tells whether it is really set;
  // if not, is_repeat_release compares events itself.
  const std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
  XcbPtr<xcb_xkb_per_client_flags_reply_t> flags(xcb_xkb_per_client_flags_reply(
      conn, xcb_xkb_per_client_flags(conn, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
  detectable_repeat = flags && (flags->value & flag);
}

// A client that uses XKB gets no core MappingNotify for a new layout, only the
// XKB events it asks for.
void X11Hotkeys::Impl::watch_layout_changes() {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_xkb_id);
  if (!ext || !ext->present) return;
  const std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
  xcb_xkb_select_events(conn, XCB_XKB_ID_USE_CORE_KBD, events, 0, events, 0xff, 0xff, nullptr);
  xkb_event = ext->first_event;
}

std::vector<xcb_keycode_t> X11Hotkeys::Impl::codes_at_level(xcb_keysym_t keysym, int col) const {
  std::vector<xcb_keycode_t> out;
  const xcb_setup_t* setup = xcb_get_setup(conn);
  // An int counter, because an 8-bit one would wrap at a max_keycode of 255 and never end the
  // loop.
  for (int code = setup->min_keycode; code <= setup->max_keycode; ++code) {
    auto kc = static_cast<xcb_keycode_t>(code);
    if (xcb_key_symbols_get_keysym(syms, kc, col) == keysym) out.push_back(kc);
  }
  return out;
}

// The keys that type the keysym without Shift; only when there is none, those that
// type it with Shift (digits on a French layout, keypad digits on the Num Lock
// level). A character key never goes to a key that needs AltGr for it: pressing
// that key without AltGr types something else, so the shortcut would not be the
// key it names. Other keys may sit on any level.
std::vector<xcb_keycode_t> X11Hotkeys::Impl::keycodes_for(HotkeyKey key) const {
  const auto keysym = keysym_of(key);
  if (!keysym) return {};
  if (auto codes = codes_at_level(*keysym, 0); !codes.empty()) return codes;
  if (auto codes = codes_at_level(*keysym, 1); !codes.empty() || is_character_key(key)) return codes;
  std::vector<xcb_keycode_t> out;
  XcbPtr<xcb_keycode_t> codes(xcb_key_symbols_get_keycode(syms, *keysym));
  for (const xcb_keycode_t* c = codes.get(); c && *c != XCB_NO_SYMBOL; ++c) out.push_back(*c);
  return out;
}

// Grabs every key and lock variant, all or nothing.
std::optional<AppError> X11Hotkeys::Impl::grab_keys(const Grab& g) {
  // All requests go out before the first answer is awaited, which saves a round trip for each key
  // and variant.
  std::vector<xcb_void_cookie_t> cookies;
  for (xcb_keycode_t code : g.keycodes) {
    for (std::uint16_t m : lock_variants(g.mask)) {
      cookies.push_back(xcb_grab_key_checked(conn, 0, root, m, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
  }
  std::optional<std::uint8_t> refused;
  for (auto cookie : cookies) {
    XcbPtr<xcb_generic_error_t> err(xcb_request_check(conn, cookie));
    if (err && !refused) refused = err->error_code;
  }
  if (!refused) return std::nullopt;
  // Some variants may have been granted before another was refused; releasing them all keeps a
  // half-grabbed shortcut from swallowing keys.
  ungrab_keys(g);
  sync();
  if (*refused == XCB_ACCESS) return AppError::other("the key combination is held by another program");
  return AppError::other("the X server refused the key grab (error " + std::to_string(*refused) + ")");
}

void X11Hotkeys::Impl::ungrab_keys(const Grab& g) {
  for (xcb_keycode_t code : g.keycodes) {
    for (std::uint16_t m : lock_variants(g.mask)) xcb_ungrab_key(conn, code, root, m);
  }
}

// After a layout change each grab moves to the key that now carries its key; one
// whose key is gone, or whose new place another program holds, stays inactive
// until a later layout brings it back.
void X11Hotkeys::Impl::follow_layout() {
  std::lock_guard lock(mu);
  xcb_key_symbols_free(syms);
  // The order matters: find_modifier_masks looks keys up in the new table, and x_mask then uses
  // the masks it found.
  syms = xcb_key_symbols_alloc(conn);
  find_modifier_masks();
  for (auto& [id, g] : grabs) {
    std::vector<xcb_keycode_t> codes = keycodes_for(g.combo.key);
    const std::uint16_t mask = x_mask(g.combo.modifiers);
    if (codes == g.keycodes && mask == g.mask) continue;
    ungrab_keys(g);
    g.keycodes = std::move(codes);
    g.mask = mask;
    // An empty list marks the grab inactive and differs from any keys found later, so the next
    // layout change that has the key tries again.
    if (grab_keys(g)) g.keycodes.clear();
  }
  sync();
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
  // Swallowing both halves leaves the key in held, so the handler sees no release. An event that
  // does not match stays in pending.
  std::free(std::exchange(pending, nullptr));
  return true;
}

void X11Hotkeys::Impl::deliver(std::uint32_t id, KeyState state) {
  // The handler is copied under the lock and posted after the lock is dropped, so a handler that
  // calls grab or ungrab cannot deadlock on mu even if the poster runs it at once. An id ungrabbed
  // since its press is not found, and its release goes unreported.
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
  // The release is looked up by keycode alone, so letting go of Control before K in Control+K
  // still reports the release to the same id.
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
  // next_event yields null once the connection is broken, which ends the thread.
  while (xcb_generic_event_t* raw = next_event()) {
    XcbPtr<xcb_generic_event_t> ev(raw);
    // The top bit only marks an event made by SendEvent, as the destructor's wake message is;
    // unmasked, that message would match no case.
    const std::uint8_t type = ev->response_type & 0x7f;
    // xcb also returns protocol errors here, with type 0; testing that xkb_event is nonzero keeps
    // them from passing for a layout change when XKB is absent.
    if (xkb_event && type == xkb_event) {
      // The second byte is the XKB event's own type; only keyboard and map changes are selected.
      follow_layout();
      continue;
    }
    switch (type) {
      case XCB_KEY_PRESS:
        on_press(reinterpret_cast<xcb_key_press_event_t*>(ev.get()));
        break;
      case XCB_KEY_RELEASE:
        on_release(reinterpret_cast<xcb_key_release_event_t*>(ev.get()));
        break;
      case XCB_MAPPING_NOTIFY:
        follow_layout();
        break;
      case XCB_CLIENT_MESSAGE:
        // The message only wakes the thread; the flag says whether to stop, so a client message
        // from elsewhere is ignored.
        if (stopping) return;
        break;
      default:
        break;
    }
  }
}

X11Hotkeys::X11Hotkeys(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Everything is set up before the thread starts, which is why the tables can be filled without
// taking mu. An early return destroys impl, whose destructor closes the connection.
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
  XcbPtr<xcb_xkb_use_extension_reply_t> xkb(
      xcb_xkb_use_extension_reply(impl->conn, xcb_xkb_use_extension(impl->conn, 1, 0), nullptr));
  if (xkb && xkb->supported) {
    impl->enable_detectable_repeat();
    impl->watch_layout_changes();
  }
  xcb_flush(impl->conn);

  // Moving the unique_ptr does not change the address of Impl, so this pointer stays valid until
  // the destructor has joined the thread.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    pthread_setname_np(pthread_self(), "x11-hotkeys");
    raw->run();
  });
  return std::unique_ptr<X11Hotkeys>(new X11Hotkeys(std::move(impl)));
}

X11Hotkeys::~X11Hotkeys() {
  ungrab_all();
  // Set before the message is sent, so the thread finds it true when the message arrives.
  impl_->stopping = true;
  xcb_client_message_event_t wake{};
  wake.response_type = XCB_CLIENT_MESSAGE;
  wake.format = 32;
  wake.window = impl_->wake_window;
  // With an empty event mask the server delivers the event to the client that created the window,
  // which is this one.
  xcb_send_event(impl_->conn, 0, impl_->wake_window, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&wake));
  xcb_flush(impl_->conn);
  if (impl_->thread.joinable()) impl_->thread.join();
  std::free(impl_->pending);
}

Status X11Hotkeys::grab(std::uint32_t id, HotkeyCombo combo, HotkeyHandler handler) {
  // Takes mu itself, and the mutex is not recursive, so it must come before the lock. An earlier
  // grab of this id is gone even when the new one fails.
  ungrab(id);
  std::lock_guard lock(impl_->mu);
  Grab g;
  g.combo = combo;
  g.keycodes = impl_->keycodes_for(combo.key);
  // Nothing is stored on failure, so a later layout change does not revive the request.
  if (g.keycodes.empty()) return AppError::other("the keyboard has no key for this shortcut");
  g.mask = impl_->x_mask(combo.modifiers);
  g.handler = std::move(handler);
  if (auto refused = impl_->grab_keys(g)) return *refused;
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

// Also false for a known id that a layout change has left without keys.
bool X11Hotkeys::is_grabbed(std::uint32_t id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->grabs.find(id);
  return it != impl_->grabs.end() && !it->second.keycodes.empty();
}

Result<std::unique_ptr<Hotkeys>> connect_hotkeys(HotkeyPoster post, const std::string& display) {
  auto connected = X11Hotkeys::connect(std::move(post), display);
  if (!connected.ok()) return connected.error();
  return std::unique_ptr<Hotkeys>(std::move(connected.value()));
}

}  // namespace pixtrove::platform
