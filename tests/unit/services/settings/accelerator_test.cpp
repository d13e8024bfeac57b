/*
 * Exercises the path from shortcut text to a hotkey: parse_accelerator turns the text into a
 * modifier set and one key, or an InvalidArgument error. The parsed result then supplies an id for
 * telling shortcuts apart, and takes_typing_key decides whether it would claim a key needed for
 * ordinary typing. Tables of texts cover accepted spellings, refused ones, identity and that last
 * rule.
 */
#include "services/settings/accelerator.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace pixtrove {
namespace {

using namespace platform;

// Letter keys are expected in upper case whatever the case of the text, so "ctrl+shift+r" is
// compared with ch('R').
constexpr HotkeyKey ch(char c) { return character_key(c); }

// One accepted text and its expected parse; modifiers is a bit set, with 0 for a key on its own.
struct Valid {
  const char* text;
  std::uint8_t modifiers;
  HotkeyKey key;
};

TEST(Accelerator, parses_modifiers_synonyms_and_every_kind_of_key) {
  // CmdOrCtrl and its variants map to Control, while plain Cmd or Command maps to Super. Function
  // keys are offsets from F1, so F9 is F1 plus 8. Names match in any case, and spaces around the
  // parts are ignored.
  const Valid cases[] = {
      {"CmdOrCtrl+Shift+R", kHotkeyControl | kHotkeyShift, ch('R')},
      {"ctrl+shift+r", kHotkeyControl | kHotkeyShift, ch('R')},
      {" Control + SHIFT + KeyR ", kHotkeyControl | kHotkeyShift, ch('R')},
      {"F9", 0, offset_key(HotkeyKey::F1, 8)},
      {"f24", 0, HotkeyKey::F24},
      {"Alt+F1", kHotkeyAlt, HotkeyKey::F1},
      {"Option+Z", kHotkeyAlt, ch('Z')},
      {"Super+F8", kHotkeySuper, offset_key(HotkeyKey::F1, 7)},
      {"Cmd+A", kHotkeySuper, ch('A')},
      {"Command+Digit0", kHotkeySuper, ch('0')},
      {"CommandOrControl+9", kHotkeyControl, ch('9')},
      {"CmdOrControl+CommandOrCtrl+Ctrl+X", kHotkeyControl, ch('X')},  // repeats count once
      {"Ctrl+Alt+Shift+Super+Delete", kHotkeyControl | kHotkeyAlt | kHotkeyShift | kHotkeySuper, HotkeyKey::Delete},
      {"Ctrl+`", kHotkeyControl, ch('`')},
      {"Ctrl+Backquote", kHotkeyControl, ch('`')},
      {"Ctrl+\\", kHotkeyControl, ch('\\')},
      {"Ctrl+;", kHotkeyControl, ch(';')},
      {"Ctrl+Quote", kHotkeyControl, ch('\'')},
      {"Ctrl+-", kHotkeyControl, ch('-')},
      {"Ctrl+=", kHotkeyControl, ch('=')},
      {"Ctrl+.", kHotkeyControl, ch('.')},
      {"Ctrl+/", kHotkeyControl, ch('/')},
      {"Ctrl+,", kHotkeyControl, ch(',')},
      {"Ctrl+[", kHotkeyControl, ch('[')},
      {"Ctrl+BracketRight", kHotkeyControl, ch(']')},
      {"ArrowUp", 0, HotkeyKey::Up},
      {"Shift+Left", kHotkeyShift, HotkeyKey::Left},
      {"Esc", 0, HotkeyKey::Escape},
      {"Ctrl+Enter", kHotkeyControl, HotkeyKey::Enter},
      {"Space", 0, ch(' ')},
      {"PageDown", 0, HotkeyKey::PageDown},
      {"PrintScreen", 0, HotkeyKey::PrintScreen},
      {"PauseBreak", 0, HotkeyKey::Pause},
      {"ScrollLock", 0, HotkeyKey::ScrollLock},
      {"num5", 0, offset_key(HotkeyKey::Keypad0, 5)},
      {"Numpad0", 0, HotkeyKey::Keypad0},
      {"NumPlus", 0, HotkeyKey::KeypadAdd},
      {"NumpadSubtract", 0, HotkeyKey::KeypadSubtract},
      {"NumMultiply", 0, HotkeyKey::KeypadMultiply},
      {"NumDivide", 0, HotkeyKey::KeypadDivide},
      {"NumDecimal", 0, HotkeyKey::KeypadDecimal},
      {"NumEnter", 0, HotkeyKey::KeypadEnter},
      {"NumpadEqual", 0, HotkeyKey::KeypadEqual},
      {"AudioVolumeUp", 0, HotkeyKey::VolumeUp},
      {"VolumeMute", 0, HotkeyKey::VolumeMute},
      {"MediaPlayPause", 0, HotkeyKey::MediaPlayPause},
      {"MediaTrackPrevious", 0, HotkeyKey::MediaPrevious},
      {"MediaTrackNext", 0, HotkeyKey::MediaNext},
      {"\u00a0Ctrl+A\u3000", kHotkeyControl, ch('A')},  // Unicode white space around
      // as the shortcut recorder writes them
      {"numsubtract", 0, HotkeyKey::KeypadSubtract},
      {"nummultiply", 0, HotkeyKey::KeypadMultiply},
      {"numdivide", 0, HotkeyKey::KeypadDivide},
      {"numdecimal", 0, HotkeyKey::KeypadDecimal},
      {"numadd", 0, HotkeyKey::KeypadAdd},
      {"CmdOrCtrl+Alt+Shift+Minus", kHotkeyControl | kHotkeyAlt | kHotkeyShift, ch('-')},
      {"Control+Super+Equal", kHotkeyControl | kHotkeySuper, ch('=')},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    // Must stop the test on failure, because the next lines dereference the result.
    ASSERT_TRUE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(parsed->key, c.key) << c.text;
  }
}

TEST(Accelerator, rejects_texts_outside_the_grammar) {
  // The key has to come last and there can be only one, so "A+Ctrl" and "Ctrl+A+B" fail, as do
  // modifiers alone and empty parts such as "Ctrl++A". Function keys run from F1 to F24 without a
  // leading zero. A letter outside ASCII is no key, even after a modifier.
  const char* cases[] = {
      "",        "   ",       "Ctrl",      "Ctrl+Shift", "A+Ctrl",    "Ctrl+A+B",  "Ctrl++A",
      "Ctrl+",   "+",         "+A",        "Foo",        "Ctrl+Foo",  "F0",        "F25",
      "F01",     "Ctrl+AltGr+A", "Plus",   "Ctrl+numsub", "MediaNextTrack", "Num10", "KeyAB",
      "Digit",   "Hyper+A",   "\u00c4",    "Ctrl+\u00d6",
  };
  for (const char* text : cases) {
    auto parsed = parse_accelerator(text);
    EXPECT_FALSE(parsed.ok()) << text;
    // EXPECT_FALSE does not stop the test, so the error is read only when there is one.
    if (!parsed.ok()) {
      EXPECT_EQ(parsed.error().kind(), AppError::Kind::InvalidArgument) << text;
    }
  }
}

TEST(Accelerator, identity_depends_only_on_modifier_set_and_key) {
  // Goes from text straight to the id, so these texts must all be ones that parse.
  auto id = [](const char* text) { return parse_accelerator(text).value().id(); };
  EXPECT_EQ(id("Ctrl+Shift+R"), id("CmdOrCtrl+shift+r"));
  EXPECT_EQ(id("Shift+Control+KeyR"), id("ctrl+SHIFT+R"));
  EXPECT_EQ(id("Super+A"), id("Cmd+A"));
  EXPECT_EQ(id("num5"), id("Numpad5"));

  // Every distinct combination of a wide sample gets its own identity.
  const char* keys[] = {"A", "Z", "0", "9", "F1", "F24", "Num0", "NumEnter", "Enter", "Up",
                        "`", "/", "VolumeUp", "MediaStop", "MediaPause", "CapsLock"};
  const char* mods[] = {"", "Alt+", "Ctrl+", "Shift+", "Super+", "Ctrl+Shift+", "Ctrl+Alt+Shift+Super+"};
  // A set drops duplicates, so two combinations sharing an id would leave it smaller than the 16
  // keys times 7 modifier prefixes, 112 in all. The sample mixes characters, function, keypad,
  // navigation and media keys, where overlapping encodings would show.
  std::set<std::uint32_t> ids;
  for (const char* m : mods) {
    for (const char* k : keys) ids.insert(id((std::string(m) + k).c_str()));
  }
  EXPECT_EQ(ids.size(), std::size(keys) * std::size(mods));
}

TEST(Accelerator, a_key_people_type_or_edit_with_needs_ctrl_alt_or_super) {
  // The flag is true when the shortcut would take a typing key. Shift does not clear it, since
  // Shift+Q is still ordinary typing, but Ctrl, Alt or Super does, also together with Shift.
  // Function, PrintScreen, volume and media keys give false with no modifier at all.
  const std::pair<const char*, bool> cases[] = {
      // without Ctrl, Alt or Super: refused, Shift or not
      {"Q", true}, {"Shift+Q", true}, {"7", true}, {"Shift+7", true}, {";", true}, {"Shift+/", true},
      {"Space", true}, {"Enter", true}, {"Tab", true}, {"Backspace", true}, {"Delete", true},
      {"Escape", true}, {"Shift+Left", true}, {"PageDown", true}, {"Num5", true}, {"NumAdd", true},
      {"CapsLock", true},
      // with one of them: allowed
      {"Ctrl+Q", false}, {"Alt+7", false}, {"Super+;", false}, {"Cmd+Space", false},
      {"CmdOrCtrl+Shift+Z", false}, {"Option+Left", false},
      // keys that stand alone
      {"F9", false}, {"Shift+F24", false}, {"PrintScreen", false}, {"Shift+PrintScreen", false},
      {"VolumeUp", false}, {"VolumeMute", false}, {"MediaPlayPause", false}, {"MediaTrackPrev", false},
      {"MediaStop", false},
  };
  for (const auto& [text, takes] : cases) {
    EXPECT_EQ(takes_typing_key(parse_accelerator(text).value()), takes) << text;
  }
}

}  // namespace
}  // namespace pixtrove
