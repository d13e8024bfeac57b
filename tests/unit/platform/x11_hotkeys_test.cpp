// Key grabs against the real X server of the test desktop; key presses come from
// the XTEST extension, rival grabs from a second client connection.
#include "platform/linux/x11_hotkeys.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "unit/x_test_client.h"

#include <chrono>
#include <ostream>
#include <utility>
#include <vector>

namespace pixtrove::platform {
namespace {

using namespace std::chrono_literals;

using test_support::XClient;

struct Event {
  std::uint32_t id;
  KeyState state;
  bool operator==(const Event&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << e.id << (e.state == KeyState::Pressed ? " pressed" : " released");
  }
};

class X11HotkeysOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (DISPLAY)";
    auto connected = X11Hotkeys::connect([this](std::function<void()> fn) { main_.post(std::move(fn)); });
    ASSERT_TRUE(connected.ok());
    hotkeys_ = std::move(connected.value());
  }

  HotkeyHandler recorder() {
    return [this](std::uint32_t id, KeyState state) { events_.push_back({id, state}); };
  }

  // Runs the posted handler calls until `count` events were seen or the wait ends.
  std::vector<Event> events(std::size_t count) {
    main_.run_until([&] { return events_.size() >= count; });
    return std::exchange(events_, {});
  }
  // Waits for the expected events, lets any late one arrive, then hands back everything seen.
  std::vector<Event> settle(std::size_t expected = 0) {
    main_.run_until([&] { return events_.size() >= expected; });
    main_.settle();
    return std::exchange(events_, {});
  }

  std::unique_ptr<X11Hotkeys> hotkeys_;
  XClient other_;

 private:
  test_support::PostedCalls main_;
  std::vector<Event> events_;
};

const HotkeyCombo kCtrlShiftR{kHotkeyControl | kHotkeyShift, XK_r};

TEST_F(X11HotkeysOnDesktop, press_and_release_reach_the_handler_in_every_lock_state) {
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

TEST_F(X11HotkeysOnDesktop, near_miss_combinations_do_not_fire) {
  ASSERT_TRUE(hotkeys_->grab(7, kCtrlShiftR, recorder()).ok());
  other_.tap({XK_Control_L}, XK_r);
  other_.tap({XK_Shift_L}, XK_r);
  other_.tap({XK_Control_L, XK_Shift_L, XK_Alt_L}, XK_r);
  other_.tap({XK_Control_L, XK_Shift_L}, XK_t);
  other_.tap({}, XK_r);
  EXPECT_TRUE(settle().empty());
}

TEST_F(X11HotkeysOnDesktop, a_held_key_gives_one_press) {
  ASSERT_TRUE(hotkeys_->grab(7, kCtrlShiftR, recorder()).ok());
  other_.key(XK_Control_L, true);
  other_.key(XK_Shift_L, true);
  other_.key(XK_r, true);
  std::this_thread::sleep_for(1500ms);  // well past the server's auto-repeat delay
  other_.key(XK_r, false);
  other_.key(XK_Shift_L, false);
  other_.key(XK_Control_L, false);
  EXPECT_EQ(settle(2), (std::vector<Event>{{7, KeyState::Pressed}, {7, KeyState::Released}}));
}

TEST_F(X11HotkeysOnDesktop, a_combination_held_by_another_client_fails_only_itself) {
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
  EXPECT_EQ(settle(2), (std::vector<Event>{{2, KeyState::Pressed}, {2, KeyState::Released}}));

  // Once the other client lets go, the combination can be taken.
  other_.ungrab(ctrl_alt, XK_k);
  EXPECT_TRUE(hotkeys_->grab(1, {kHotkeyControl | kHotkeyAlt, XK_k}, recorder()).ok());
}

TEST_F(X11HotkeysOnDesktop, ungrabbing_frees_the_combination_for_other_clients) {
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

TEST_F(X11HotkeysOnDesktop, keypad_and_media_keys_are_grabbed_by_their_own_key) {
  ASSERT_TRUE(hotkeys_->grab(5, {0, XK_KP_5}, recorder()).ok());
  ASSERT_TRUE(hotkeys_->grab(6, {0, 0x1008FF31 /* XF86AudioPause */}, recorder()).ok());
  other_.tap({}, XK_KP_Begin);            // the keypad 5 key, Num Lock off
  other_.tap({}, 0x1008FF14 /* XF86AudioPlay */);  // shares a key with Pause on a shifted level
  EXPECT_EQ(settle(2), (std::vector<Event>{{5, KeyState::Pressed}, {5, KeyState::Released}}));
}

TEST_F(X11HotkeysOnDesktop, a_key_missing_from_the_keyboard_is_refused) {
  // The test desktop's keyboard has no F24.
  auto missing = hotkeys_->grab(9, {kHotkeyControl, XK_F24}, recorder());
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(hotkeys_->is_grabbed(9));
}

}  // namespace
}  // namespace pixtrove::platform
