// Key grabs against the real X server of the test desktop; key presses come from
// the XTEST extension, rival grabs from a second client connection.
#include "platform/hotkeys.h"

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
    auto connected = connect_hotkeys([this](std::function<void()> fn) { main_.post(std::move(fn)); });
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

  std::unique_ptr<Hotkeys> hotkeys_;
  XClient other_;

 private:
  test_support::PostedCalls main_;
  std::vector<Event> events_;
};

const HotkeyCombo kCtrlShiftR{kHotkeyControl | kHotkeyShift, character_key('R')};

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

  auto held = hotkeys_->grab(1, {kHotkeyControl | kHotkeyAlt, character_key('K')}, recorder());
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().detail(), "the key combination is held by another program");
  EXPECT_FALSE(hotkeys_->is_grabbed(1));
  ASSERT_TRUE(hotkeys_->grab(2, {kHotkeyControl | kHotkeyAlt, character_key('J')}, recorder()).ok());
  EXPECT_TRUE(hotkeys_->is_grabbed(2));

  other_.tap({XK_Control_L, XK_Alt_L}, XK_k);
  other_.tap({XK_Control_L, XK_Alt_L}, XK_j);
  EXPECT_EQ(settle(2), (std::vector<Event>{{2, KeyState::Pressed}, {2, KeyState::Released}}));

  // Once the other client lets go, the combination can be taken.
  other_.ungrab(ctrl_alt, XK_k);
  EXPECT_TRUE(hotkeys_->grab(1, {kHotkeyControl | kHotkeyAlt, character_key('K')}, recorder()).ok());
}

TEST_F(X11HotkeysOnDesktop, ungrabbing_frees_the_combination_for_other_clients) {
  const std::uint16_t mask = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT;
  ASSERT_TRUE(hotkeys_->grab(7, kCtrlShiftR, recorder()).ok());
  ASSERT_TRUE(hotkeys_->grab(8, {kHotkeySuper, offset_key(HotkeyKey::F1, 7)}, recorder()).ok());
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
  ASSERT_TRUE(hotkeys_->grab(5, {0, offset_key(HotkeyKey::Keypad0, 5)}, recorder()).ok());
  ASSERT_TRUE(hotkeys_->grab(6, {0, HotkeyKey::MediaPause}, recorder()).ok());
  other_.tap({}, XK_KP_Begin);            // the keypad 5 key, Num Lock off
  other_.tap({}, 0x1008FF14 /* XF86AudioPlay */);  // shares a key with Pause on a shifted level
  EXPECT_EQ(settle(2), (std::vector<Event>{{5, KeyState::Pressed}, {5, KeyState::Released}}));
}

TEST_F(X11HotkeysOnDesktop, a_key_missing_from_the_keyboard_is_refused) {
  // The test desktop's keyboard has no F24.
  auto missing = hotkeys_->grab(9, {kHotkeyControl, HotkeyKey::F24}, recorder());
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(hotkeys_->is_grabbed(9));
}

// A connection made in the layout in force, as the app's would be at its start.
std::unique_ptr<Hotkeys> connect_in_current_layout(test_support::PostedCalls& main) {
  auto connected = connect_hotkeys([&main](std::function<void()> fn) { main.post(std::move(fn)); });
  EXPECT_TRUE(connected.ok());
  return connected.ok() ? std::move(connected.value()) : nullptr;
}

TEST_F(X11HotkeysOnDesktop, a_character_key_is_the_key_that_types_it_in_the_layout_in_force) {
  struct Case {
    const char* layout;
    HotkeyCombo combo;
    std::vector<xcb_keysym_t> modifiers;
    xcb_keysym_t fires;      // types the combination's character on this layout
    xcb_keysym_t stays_off;  // the key at its place on a US keyboard
  };
  const Case cases[] = {
      {"de", {kHotkeyControl | kHotkeyShift, character_key('Z')}, {XK_Control_L, XK_Shift_L}, XK_z, XK_y},
      {"de", {kHotkeyControl, character_key(';')}, {XK_Control_L}, XK_comma, XK_odiaeresis},  // ";" is Shift+","
      {"fr", {kHotkeyControl | kHotkeyShift, character_key('A')}, {XK_Control_L, XK_Shift_L}, XK_a, XK_q},
      {"fr", {kHotkeyControl, character_key('1')}, {XK_Control_L}, XK_ampersand, XK_eacute},  // "1" is Shift+"&"
  };
  for (const Case& c : cases) {
    test_support::KeyboardLayout layout(c.layout);
    ASSERT_TRUE(layout.ok()) << c.layout;
    test_support::PostedCalls main;
    auto hotkeys = connect_in_current_layout(main);
    ASSERT_TRUE(hotkeys);
    std::vector<KeyState> seen;
    ASSERT_TRUE(hotkeys->grab(3, c.combo, [&](std::uint32_t, KeyState s) { seen.push_back(s); }).ok()) << c.layout;
    XClient keyboard;  // keysyms of this layout
    keyboard.tap(c.modifiers, c.stays_off);
    keyboard.tap(c.modifiers, c.fires);
    main.run_until([&] { return seen.size() >= 2; });
    main.settle();
    EXPECT_EQ(seen, (std::vector<KeyState>{KeyState::Pressed, KeyState::Released})) << c.layout << " " << c.fires;
  }
}

TEST_F(X11HotkeysOnDesktop, a_character_only_altgr_types_has_no_key) {
  test_support::KeyboardLayout layout("de");
  ASSERT_TRUE(layout.ok());
  test_support::PostedCalls main;
  auto hotkeys = connect_in_current_layout(main);
  ASSERT_TRUE(hotkeys);
  for (char c : {'\\', '[', ']', '`'}) {  // AltGr+ß, AltGr+8, AltGr+9; the grave is a dead key
    EXPECT_FALSE(hotkeys->grab(4, {kHotkeyControl, character_key(c)}, recorder()).ok()) << c;
    EXPECT_FALSE(hotkeys->is_grabbed(4)) << c;
  }
}

TEST_F(X11HotkeysOnDesktop, grabs_follow_a_layout_change_and_wait_for_a_key_that_went_away) {
  ASSERT_TRUE(hotkeys_->grab(1, {kHotkeyControl | kHotkeyShift, character_key('Z')}, recorder()).ok());
  ASSERT_TRUE(hotkeys_->grab(2, {kHotkeyControl, character_key('[')}, recorder()).ok());
  auto wait_until = [](auto done) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return done();
  };
  {
    test_support::KeyboardLayout layout("de");
    ASSERT_TRUE(layout.ok());
    // German has "[" only on AltGr+8.
    ASSERT_TRUE(wait_until([&] { return !hotkeys_->is_grabbed(2); }));
    EXPECT_TRUE(hotkeys_->is_grabbed(1));
    XClient keyboard;
    keyboard.tap({XK_Control_L, XK_Shift_L}, XK_y);
    keyboard.tap({XK_Control_L, XK_Shift_L}, XK_z);
    keyboard.tap({XK_Control_L}, XK_8);
    EXPECT_EQ(settle(2), (std::vector<Event>{{1, KeyState::Pressed}, {1, KeyState::Released}}));
  }
  ASSERT_TRUE(wait_until([&] { return hotkeys_->is_grabbed(2); }));
  XClient keyboard;
  keyboard.tap({XK_Control_L}, XK_bracketleft);
  keyboard.tap({XK_Control_L, XK_Shift_L}, XK_z);
  EXPECT_EQ(settle(4), (std::vector<Event>{{2, KeyState::Pressed}, {2, KeyState::Released},
                                           {1, KeyState::Pressed}, {1, KeyState::Released}}));
}

}  // namespace
}  // namespace pixtrove::platform
