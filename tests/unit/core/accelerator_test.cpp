#include "services/accelerator.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <set>

namespace pixtrove {
namespace {

struct Valid {
  const char* text;
  std::uint8_t modifiers;
  std::uint32_t keysym;
};

TEST(Accelerator, parses_modifiers_synonyms_and_every_kind_of_key) {
  const Valid cases[] = {
      {"CmdOrCtrl+Shift+R", kModControl | kModShift, XK_r},
      {"ctrl+shift+r", kModControl | kModShift, XK_r},
      {" Control + SHIFT + KeyR ", kModControl | kModShift, XK_r},
      {"F9", 0, XK_F9},
      {"f24", 0, XK_F24},
      {"Alt+F1", kModAlt, XK_F1},
      {"Option+Z", kModAlt, XK_z},
      {"Super+F8", kModSuper, XK_F8},
      {"Cmd+A", kModSuper, XK_a},
      {"Command+Digit0", kModSuper, XK_0},
      {"CommandOrControl+9", kModControl, XK_9},
      {"CmdOrControl+CommandOrCtrl+Ctrl+X", kModControl, XK_x},  // repeats count once
      {"Ctrl+Alt+Shift+Super+Delete", kModControl | kModAlt | kModShift | kModSuper, XK_Delete},
      {"Ctrl+`", kModControl, XK_grave},
      {"Ctrl+Backquote", kModControl, XK_grave},
      {"Ctrl+\\", kModControl, XK_backslash},
      {"Ctrl+;", kModControl, XK_semicolon},
      {"Ctrl+Quote", kModControl, XK_apostrophe},
      {"Ctrl+-", kModControl, XK_minus},
      {"Ctrl+=", kModControl, XK_equal},
      {"Ctrl+.", kModControl, XK_period},
      {"Ctrl+/", kModControl, XK_slash},
      {"Ctrl+,", kModControl, XK_comma},
      {"Ctrl+[", kModControl, XK_bracketleft},
      {"Ctrl+BracketRight", kModControl, XK_bracketright},
      {"ArrowUp", 0, XK_Up},
      {"Shift+Left", kModShift, XK_Left},
      {"Esc", 0, XK_Escape},
      {"Ctrl+Enter", kModControl, XK_Return},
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
      {"\u00a0Ctrl+A\u3000", kModControl, XK_a},  // Unicode white space around
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(parsed->keysym, c.keysym) << c.text;
  }
}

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
    if (!parsed.ok()) {
      EXPECT_EQ(parsed.error().kind(), AppError::Kind::InvalidArgument) << text;
    }
  }
}

TEST(Accelerator, identity_depends_only_on_modifier_set_and_key) {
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
  EXPECT_EQ(ids.size(), std::size(keys) * std::size(mods));
}

TEST(Accelerator, trims_only_unicode_white_space_at_the_ends) {
  EXPECT_EQ(trim_unicode_space(" \t Ctrl+A \n"), "Ctrl+A");
  EXPECT_EQ(trim_unicode_space("\u2003Ctrl + A\u2029"), "Ctrl + A");
  EXPECT_EQ(trim_unicode_space("   "), "");
  EXPECT_EQ(trim_unicode_space("\u00d6"), "\u00d6");    // a letter, not space
  EXPECT_EQ(trim_unicode_space("A\xa0"), "A\xa0");      // malformed byte kept
}

}  // namespace
}  // namespace pixtrove
