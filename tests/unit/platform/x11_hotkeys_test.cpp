// Key grabs against the real X server of the test desktop; key presses come from
// the XTEST extension, rival grabs from a second client connection.
#include "platform/linux/x11_hotkeys.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

namespace pixtrove::platform {
namespace {

using namespace std::chrono_literals;

// Another X client: presses keys through XTEST and can hold grabs of its own.
class XClient {
 public:
  XClient() {
    conn_ = xcb_connect(nullptr, nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    syms_ = xcb_key_symbols_alloc(conn_);
  }
  ~XClient() {
    xcb_key_symbols_free(syms_);
    xcb_disconnect(conn_);
  }
  xcb_keycode_t code(xcb_keysym_t sym) {
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms_, sym);
    xcb_keycode_t c = codes ? codes[0] : 0;
    std::free(codes);
    return c;
  }
  void key(xcb_keysym_t sym, bool down) {
    xcb_test_fake_input(conn_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code(sym), XCB_CURRENT_TIME, root_, 0, 0, 0);
    sync();
  }
  // Presses the modifiers and the key, then releases them in reverse order.
  void tap(std::vector<xcb_keysym_t> modifiers, xcb_keysym_t sym) {
    for (auto m : modifiers) key(m, true);
    key(sym, true);
    key(sym, false);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) key(*it, false);
  }
  bool grab(std::uint16_t mask, xcb_keysym_t sym) {
    auto cookie = xcb_grab_key_checked(conn_, 0, root_, mask, code(sym), XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    xcb_generic_error_t* err = xcb_request_check(conn_, cookie);
    std::free(err);
    return err == nullptr;
  }
  void ungrab(std::uint16_t mask, xcb_keysym_t sym) {
    xcb_ungrab_key(conn_, code(sym), root_, mask);
    sync();
  }
  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

 private:
  xcb_connection_t* conn_;
  xcb_window_t root_;
  xcb_key_symbols_t* syms_;
};

struct Event {
  std::uint32_t id;
  KeyState state;
  bool operator==(const Event&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << e.id << (e.state == KeyState::Pressed ? " pressed" : " released");
  }
};

class X11HotkeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (DISPLAY)";
    auto connected = X11Hotkeys::connect([this](std::function<void()> fn) { post(std::move(fn)); });
    ASSERT_TRUE(connected.ok());
    hotkeys_ = std::move(connected.value());
  }

  // Stands in for the main thread: handler calls are queued and run by the test.
  void post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(fn));
    cv_.notify_all();
  }

  HotkeyHandler recorder() {
    return [this](std::uint32_t id, KeyState state) { events_.push_back({id, state}); };
  }

  // Runs the queued handler calls until `count` events were seen or the wait ends.
  std::vector<Event> events(std::size_t count, std::chrono::milliseconds wait = 2s) {
    auto end = std::chrono::steady_clock::now() + wait;
    std::unique_lock lock(mu_);
    while (events_.size() < count) {
      if (!cv_.wait_until(lock, end, [this] { return !queued_.empty(); })) break;
      while (!queued_.empty()) {
        auto fn = std::move(queued_.front());
        queued_.pop_front();
        fn();
      }
    }
    return std::exchange(events_, {});
  }
  // Lets any late event arrive, then hands back everything seen.
  std::vector<Event> settle() {
    std::this_thread::sleep_for(300ms);
    return events(1000, 10ms);
  }

  std::unique_ptr<X11Hotkeys> hotkeys_;
  XClient other_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queued_;
  std::vector<Event> events_;
};

const HotkeyCombo kCtrlShiftR{kHotkeyControl | kHotkeyShift, XK_r};

TEST_F(X11HotkeysTest, press_and_release_reach_the_handler_in_every_lock_state) {
  ASSERT_TRUE(hotkeys_->grab(7, kCtrlShiftR, recorder()).ok());
  const std::vector<Event> one_tap{{7, KeyState::Pressed}, {7, KeyState::Released}};

  other_.tap({XK_Control_L, XK_Shift_L}, XK_r);
  EXPECT_EQ(events(2), one_tap);

  // Caps Lock and Num Lock on, each and both: the same combination still fires.
  for (auto lock_keys : std::vector<std::vector<xcb_keysym_t>>{{XK_Caps_Lock}, {XK_Num_Lock}, {XK_Caps_Lock, XK_Num_Lock}}) {
    for (auto k : lock_keys) other_.tap({}, k);
    other_.tap({XK_Control_L, XK_Shift_L}, XK_r);
    EXPECT_EQ(events(2), one_tap) << "locks " << lock_keys.size();
    for (auto k : lock_keys) other_.tap({}, k);  // toggle back off
  }
  EXPECT_TRUE(settle().empty());
}

TEST_F(X11HotkeysTest, near_miss_combinations_do_not_fire) {
  ASSERT_TRUE(hotkeys_->grab(7, kCtrlShiftR, recorder()).ok());
  other_.tap({XK_Control_L}, XK_r);
  other_.tap({XK_Shift_L}, XK_r);
  other_.tap({XK_Control_L, XK_Shift_L, XK_Alt_L}, XK_r);
  other_.tap({XK_Control_L, XK_Shift_L}, XK_t);
  other_.tap({}, XK_r);
  EXPECT_TRUE(settle().empty());
}

TEST_F(X11HotkeysTest, a_held_key_gives_one_press) {
  ASSERT_TRUE(hotkeys_->grab(7, kCtrlShiftR, recorder()).ok());
  other_.key(XK_Control_L, true);
  other_.key(XK_Shift_L, true);
  other_.key(XK_r, true);
  std::this_thread::sleep_for(1500ms);  // well past the server's auto-repeat delay
  other_.key(XK_r, false);
  other_.key(XK_Shift_L, false);
  other_.key(XK_Control_L, false);
  EXPECT_EQ(settle(), (std::vector<Event>{{7, KeyState::Pressed}, {7, KeyState::Released}}));
}

TEST_F(X11HotkeysTest, a_combination_held_by_another_client_fails_only_itself) {
  const std::uint16_t ctrl_alt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
  ASSERT_TRUE(other_.grab(ctrl_alt, XK_k));

  auto held = hotkeys_->grab(1, {kHotkeyControl | kHotkeyAlt, XK_k}, recorder());
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().detail(), "the key combination is held by another program");
  EXPECT_FALSE(hotkeys_->is_grabbed(1));
  ASSERT_TRUE(hotkeys_->grab(2, {kHotkeyControl | kHotkeyAlt, XK_j}, recorder()).ok());
  EXPECT_TRUE(hotkeys_->is_grabbed(2));

  other_.tap({XK_Control_L, XK_Alt_L}, XK_k);
  other_.tap({XK_Control_L, XK_Alt_L}, XK_j);
  EXPECT_EQ(settle(), (std::vector<Event>{{2, KeyState::Pressed}, {2, KeyState::Released}}));

  // Once the other client lets go, the combination can be taken.
  other_.ungrab(ctrl_alt, XK_k);
  EXPECT_TRUE(hotkeys_->grab(1, {kHotkeyControl | kHotkeyAlt, XK_k}, recorder()).ok());
}

TEST_F(X11HotkeysTest, ungrabbing_frees_the_combination_for_other_clients) {
  const std::uint16_t mask = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT;
  ASSERT_TRUE(hotkeys_->grab(7, kCtrlShiftR, recorder()).ok());
  ASSERT_TRUE(hotkeys_->grab(8, {kHotkeySuper, XK_F8}, recorder()).ok());
  EXPECT_FALSE(other_.grab(mask, XK_r));

  hotkeys_->ungrab(7);
  EXPECT_FALSE(hotkeys_->is_grabbed(7));
  EXPECT_TRUE(hotkeys_->is_grabbed(8));
  EXPECT_TRUE(other_.grab(mask, XK_r));
  other_.ungrab(mask, XK_r);

  hotkeys_->ungrab_all();
  EXPECT_FALSE(hotkeys_->is_grabbed(8));
  EXPECT_TRUE(other_.grab(XCB_MOD_MASK_4, XK_F8));
  other_.ungrab(XCB_MOD_MASK_4, XK_F8);
  other_.tap({XK_Super_L}, XK_F8);
  EXPECT_TRUE(settle().empty());
}

TEST_F(X11HotkeysTest, keypad_and_media_keys_are_grabbed_by_their_own_key) {
  ASSERT_TRUE(hotkeys_->grab(5, {0, XK_KP_5}, recorder()).ok());
  ASSERT_TRUE(hotkeys_->grab(6, {0, 0x1008FF31 /* XF86AudioPause */}, recorder()).ok());
  other_.tap({}, XK_KP_Begin);            // the keypad 5 key, Num Lock off
  other_.tap({}, 0x1008FF14 /* XF86AudioPlay */);  // shares a key with Pause on a shifted level
  EXPECT_EQ(settle(), (std::vector<Event>{{5, KeyState::Pressed}, {5, KeyState::Released}}));
}

TEST_F(X11HotkeysTest, a_key_missing_from_the_keyboard_is_refused) {
  // The test desktop's keyboard has no F24.
  auto missing = hotkeys_->grab(9, {kHotkeyControl, XK_F24}, recorder());
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(hotkeys_->is_grabbed(9));
}

}  // namespace
}  // namespace pixtrove::platform
