/*
 * Feeds parse_accelerator tables of shortcut texts: an accepted one must give an exact modifier
 * mask and X keysym, a refused one an InvalidArgument error. A last test compares the id() of
 * parsed shortcuts, which must be equal for different spellings of one shortcut and differ between
 * shortcuts. The tests share no state, and the failure messages of the two tables carry the text
 * at fault.
 */
#include "services/accelerator.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <set>

namespace pixtrove {
namespace {

using namespace platform;

// The modifiers are kHotkey bits joined with OR, 0 for a key alone. A letter's keysym is the
// lower-case one even with Shift: "CmdOrCtrl+Shift+R" expects XK_r, and Shift shows only in the
// mask.
struct Valid {
  const char* text;
  std::uint8_t modifiers;
  std::uint32_t keysym;
};

// Letter case and spaces around a part do not count, so " Control + SHIFT + KeyR " equals
// "ctrl+shift+r". Cmd alone means Super, while CmdOrCtrl means Control.
TEST(Accelerator, parses_modifiers_synonyms_and_every_kind_of_key) {
  const Valid cases[] = {
      {"CmdOrCtrl+Shift+R", kHotkeyControl | kHotkeyShift, XK_r},
      {"ctrl+shift+r", kHotkeyControl | kHotkeyShift, XK_r},
      {" Control + SHIFT + KeyR ", kHotkeyControl | kHotkeyShift, XK_r},
      {"F9", 0, XK_F9},
      {"f24", 0, XK_F24},
      {"Alt+F1", kHotkeyAlt, XK_F1},
      {"Option+Z", kHotkeyAlt, XK_z},
      {"Super+F8", kHotkeySuper, XK_F8},
      {"Cmd+A", kHotkeySuper, XK_a},
      {"Command+Digit0", kHotkeySuper, XK_0},
      {"CommandOrControl+9", kHotkeyControl, XK_9},
      {"CmdOrControl+CommandOrCtrl+Ctrl+X", kHotkeyControl, XK_x},  // repeats count once
      {"Ctrl+Alt+Shift+Super+Delete", kHotkeyControl | kHotkeyAlt | kHotkeyShift | kHotkeySuper, XK_Delete},
      {"Ctrl+`", kHotkeyControl, XK_grave},
      {"Ctrl+Backquote", kHotkeyControl, XK_grave},
      {"Ctrl+\\", kHotkeyControl, XK_backslash},
      {"Ctrl+;", kHotkeyControl, XK_semicolon},
      {"Ctrl+Quote", kHotkeyControl, XK_apostrophe},
      {"Ctrl+-", kHotkeyControl, XK_minus},
      {"Ctrl+=", kHotkeyControl, XK_equal},
      {"Ctrl+.", kHotkeyControl, XK_period},
      {"Ctrl+/", kHotkeyControl, XK_slash},
      {"Ctrl+,", kHotkeyControl, XK_comma},
      {"Ctrl+[", kHotkeyControl, XK_bracketleft},
      {"Ctrl+BracketRight", kHotkeyControl, XK_bracketright},
      {"ArrowUp", 0, XK_Up},
      {"Shift+Left", kHotkeyShift, XK_Left},
      {"Esc", 0, XK_Escape},
      {"Ctrl+Enter", kHotkeyControl, XK_Return},
      {"Space", 0, XK_space},
      {"PageDown", 0, XK_Page_Down},
      {"PrintScreen", 0, XK_Print},
      {"PauseBreak", 0, XK_Pause},
      {"ScrollLock", 0, XK_Scroll_Lock},
      {"num5", 0, XK_KP_5},
      {"Numpad0", 0, XK_KP_0},
      {"NumPlus", 0, XK_KP_Add},
      {"NumpadSubtract", 0, XK_KP_Subtract},
      {"NumMultiply", 0, XK_KP_Multiply},
      {"NumDivide", 0, XK_KP_Divide},
      {"NumDecimal", 0, XK_KP_Decimal},
      {"NumEnter", 0, XK_KP_Enter},
      {"NumpadEqual", 0, XK_KP_Equal},
      {"AudioVolumeUp", 0, XF86XK_AudioRaiseVolume},
      {"VolumeMute", 0, XF86XK_AudioMute},
      {"MediaPlayPause", 0, XF86XK_AudioPlay},
      {"MediaTrackPrevious", 0, XF86XK_AudioPrev},
      {"MediaTrackNext", 0, XF86XK_AudioNext},
      {"\u00a0Ctrl+A\u3000", kHotkeyControl, XK_a},  // Unicode white space around
      // as the shortcut recorder writes them
      {"numsubtract", 0, XK_KP_Subtract},
      {"nummultiply", 0, XK_KP_Multiply},
      {"numdivide", 0, XK_KP_Divide},
      {"numdecimal", 0, XK_KP_Decimal},
      {"numadd", 0, XK_KP_Add},
      {"CmdOrCtrl+Alt+Shift+Minus", kHotkeyControl | kHotkeyAlt | kHotkeyShift, XK_minus},
      {"Control+Super+Equal", kHotkeyControl | kHotkeySuper, XK_equal},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    // An assertion rather than an expectation, because the next lines dereference the result; the
    // first refused text therefore ends the test and leaves the later rows unchecked.
    ASSERT_TRUE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(parsed->keysym, c.keysym) << c.text;
  }
}

// A valid text has exactly one key, and it comes last: "A+Ctrl" has the wrong order, "Ctrl+A+B"
// two keys, "Ctrl++A" an empty part. Function keys run from F1 to F24 without a leading zero, and
// a near miss such as "numsub" is refused although "numsubtract" is a key.
TEST(Accelerator, rejects_texts_outside_the_grammar) {
  const char* cases[] = {
      "",        "   ",       "Ctrl",      "Ctrl+Shift", "A+Ctrl",    "Ctrl+A+B",  "Ctrl++A",
      "Ctrl+",   "+",         "+A",        "Foo",        "Ctrl+Foo",  "F0",        "F25",
      "F01",     "Ctrl+AltGr+A", "Plus",   "Ctrl+numsub", "MediaNextTrack", "Num10", "KeyAB",
      "Digit",   "Hyper+A",   "\u00c4",    "Ctrl+\u00d6",
  };
  for (const char* text : cases) {
    auto parsed = parse_accelerator(text);
    EXPECT_FALSE(parsed.ok()) << text;
    // A failed expectation does not leave the loop, so error() is read only where there is one.
    if (!parsed.ok()) {
      EXPECT_EQ(parsed.error().kind(), AppError::Kind::InvalidArgument) << text;
    }
  }
}

TEST(Accelerator, identity_depends_only_on_modifier_set_and_key) {
  // Takes value() without a check, so each text passed here must be one the parser accepts.
  auto id = [](const char* text) { return parse_accelerator(text).value().id(); };
  EXPECT_EQ(id("Ctrl+Shift+R"), id("CmdOrCtrl+shift+r"));
  EXPECT_EQ(id("Shift+Control+KeyR"), id("ctrl+SHIFT+R"));
  EXPECT_EQ(id("Super+A"), id("Cmd+A"));
  EXPECT_EQ(id("num5"), id("Numpad5"));

  // Every distinct combination of a wide sample gets its own identity.
  const char* keys[] = {"A", "Z", "0", "9", "F1", "F24", "Num0", "NumEnter", "Enter", "Up",
                        "`", "/", "VolumeUp", "MediaStop", "MediaPause", "CapsLock"};
  const char* mods[] = {"", "Alt+", "Ctrl+", "Shift+", "Super+", "Ctrl+Shift+", "Ctrl+Alt+Shift+Super+"};
  std::set<std::uint32_t> ids;
  for (const char* m : mods) {
    for (const char* k : keys) ids.insert(id((std::string(m) + k).c_str()));
  }
  // The set drops repeats, so one collision makes it smaller than 16 keys times 7 modifier sets,
  // 112. Enter and NumEnter, or 0 and Num0, must therefore stay apart.
  EXPECT_EQ(ids.size(), std::size(keys) * std::size(mods));
}

}  // namespace
}  // namespace pixtrove
