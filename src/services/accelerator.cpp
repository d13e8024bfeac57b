/*
 * Turns a shortcut text such as "Ctrl+Shift+A" into modifier bits and an X keysym, and packs the
 * two into one number. parse_accelerator trims the text, cuts it at each "+" and looks every
 * upper-cased token up first as a modifier, then as a key. Letters, digits and F keys are computed
 * from their position in a keysym range; other keys come from a table. Nothing is shared or
 * changed between calls, and a failure comes back as an error quoting the trimmed text.
 */
#include "services/accelerator.h"

#include "core/text.h"
#include "core/utf8.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace pixtrove {
namespace {

using namespace platform;

// A row of the key table. Lookup compares the whole upper-cased token with `name`, so a row
// holding a lower-case letter would never match.
struct NamedKey {
  std::string_view name;  // upper case
  std::uint32_t keysym;
};

// Every key name besides letters, digits and F keys, which are generated.
constexpr NamedKey kNamedKeys[] = {
    {"`", XK_grave}, {"BACKQUOTE", XK_grave},
    {"\\", XK_backslash}, {"BACKSLASH", XK_backslash},
    {"[", XK_bracketleft}, {"BRACKETLEFT", XK_bracketleft},
    {"]", XK_bracketright}, {"BRACKETRIGHT", XK_bracketright},
    {",", XK_comma}, {"COMMA", XK_comma},
    {"=", XK_equal}, {"EQUAL", XK_equal},
    {"-", XK_minus}, {"MINUS", XK_minus},
    {".", XK_period}, {"PERIOD", XK_period},
    {"'", XK_apostrophe}, {"QUOTE", XK_apostrophe},
    {";", XK_semicolon}, {"SEMICOLON", XK_semicolon},
    {"/", XK_slash}, {"SLASH", XK_slash},
    {"UP", XK_Up}, {"ARROWUP", XK_Up},
    {"DOWN", XK_Down}, {"ARROWDOWN", XK_Down},
    {"LEFT", XK_Left}, {"ARROWLEFT", XK_Left},
    {"RIGHT", XK_Right}, {"ARROWRIGHT", XK_Right},
    {"BACKSPACE", XK_BackSpace},
    {"TAB", XK_Tab},
    {"ENTER", XK_Return},
    {"SPACE", XK_space},
    {"ESCAPE", XK_Escape}, {"ESC", XK_Escape},
    {"INSERT", XK_Insert},
    {"DELETE", XK_Delete},
    {"HOME", XK_Home},
    {"END", XK_End},
    {"PAGEUP", XK_Page_Up},
    {"PAGEDOWN", XK_Page_Down},
    {"CAPSLOCK", XK_Caps_Lock},
    {"NUMLOCK", XK_Num_Lock},
    {"SCROLLLOCK", XK_Scroll_Lock},
    {"PRINTSCREEN", XK_Print},
    {"PAUSE", XK_Pause}, {"PAUSEBREAK", XK_Pause},
    {"NUMADD", XK_KP_Add}, {"NUMPLUS", XK_KP_Add},
    {"NUMPADADD", XK_KP_Add}, {"NUMPADPLUS", XK_KP_Add},
    {"NUMSUBTRACT", XK_KP_Subtract}, {"NUMPADSUBTRACT", XK_KP_Subtract},
    {"NUMMULTIPLY", XK_KP_Multiply}, {"NUMPADMULTIPLY", XK_KP_Multiply},
    {"NUMDIVIDE", XK_KP_Divide}, {"NUMPADDIVIDE", XK_KP_Divide},
    {"NUMDECIMAL", XK_KP_Decimal}, {"NUMPADDECIMAL", XK_KP_Decimal},
    {"NUMENTER", XK_KP_Enter}, {"NUMPADENTER", XK_KP_Enter},
    {"NUMEQUAL", XK_KP_Equal}, {"NUMPADEQUAL", XK_KP_Equal},
    {"VOLUMEUP", XF86XK_AudioRaiseVolume}, {"AUDIOVOLUMEUP", XF86XK_AudioRaiseVolume},
    {"VOLUMEDOWN", XF86XK_AudioLowerVolume}, {"AUDIOVOLUMEDOWN", XF86XK_AudioLowerVolume},
    {"VOLUMEMUTE", XF86XK_AudioMute}, {"AUDIOVOLUMEMUTE", XF86XK_AudioMute},
    // X11 has one key for play and play/pause.
    {"MEDIAPLAY", XF86XK_AudioPlay},
    {"MEDIAPLAYPAUSE", XF86XK_AudioPlay},
    {"MEDIAPAUSE", XF86XK_AudioPause},
    {"MEDIASTOP", XF86XK_AudioStop},
    {"MEDIATRACKNEXT", XF86XK_AudioNext},
    {"MEDIATRACKPREV", XF86XK_AudioPrev}, {"MEDIATRACKPREVIOUS", XF86XK_AudioPrev},
};

// A spelling of a modifier and the bit it sets; several spellings may share one bit, which makes
// their accelerators equal.
struct NamedModifier {
  std::string_view name;
  std::uint8_t bit;
};

// The "command or control" spellings mean Control here, while CMD and COMMAND alone mean Super.
constexpr NamedModifier kModifiers[] = {
    {"ALT", kHotkeyAlt},         {"OPTION", kHotkeyAlt},
    {"CTRL", kHotkeyControl},    {"CONTROL", kHotkeyControl},
    {"SHIFT", kHotkeyShift},
    {"SUPER", kHotkeySuper},     {"CMD", kHotkeySuper},         {"COMMAND", kHotkeySuper},
    {"CMDORCTRL", kHotkeyControl},      {"CMDORCONTROL", kHotkeyControl},
    {"COMMANDORCTRL", kHotkeyControl},  {"COMMANDORCONTROL", kHotkeyControl},
};

std::optional<std::uint8_t> modifier_bit(std::string_view upper) {
  for (const auto& m : kModifiers) {
    if (m.name == upper) return m.bit;
  }
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Expects upper-case text. The computed forms come first and the table last; a token that fits no
// form falls through to the table and then to nothing.
std::optional<std::uint32_t> key_keysym(std::string_view upper) {
  // "KEYA" and "A" both give XK_a + 0. The keysym is that of the small letter, whatever case the
  // text had. A lone "F" is caught here too, so it never reaches the F key test.
  std::string_view letter = upper.starts_with("KEY") ? upper.substr(3) : upper;
  if (letter.size() == 1 && letter[0] >= 'A' && letter[0] <= 'Z') {
    return XK_a + static_cast<std::uint32_t>(letter[0] - 'A');
  }
  std::string_view digit = upper.starts_with("DIGIT") ? upper.substr(5) : upper;
  if (digit.size() == 1 && is_digit(digit[0])) return XK_0 + static_cast<std::uint32_t>(digit[0] - '0');
  // "NUM5" and "NUMPAD5" both give XK_KP_0 + 5. The exact length keeps names such as "NUMADD" out,
  // which the table handles.
  for (std::string_view prefix : {"NUMPAD", "NUM"}) {
    if (upper.starts_with(prefix) && upper.size() == prefix.size() + 1 && is_digit(upper.back())) {
      return XK_KP_0 + static_cast<std::uint32_t>(upper.back() - '0');
    }
  }
  // One or two digits without a leading zero, so std::stoi cannot throw: "F12" gives XK_F1 + 11,
  // while "F05" and "F25" end up as unknown keys.
  if (upper.size() >= 2 && upper.size() <= 3 && upper[0] == 'F' && is_digit(upper[1]) &&
      (upper.size() == 2 || is_digit(upper[2])) && upper[1] != '0') {
    int n = std::stoi(std::string(upper.substr(1)));
    if (n >= 1 && n <= 24) return XK_F1 + static_cast<std::uint32_t>(n - 1);
  }
  for (const auto& k : kNamedKeys) {
    if (k.name == upper) return k.keysym;
  }
  return std::nullopt;
}

// Returns at least one part, and empty ones are kept: "CTRL+" gives "CTRL" and "". The parts are
// views into `text`, which must outlive them.
std::vector<std::string_view> split_plus(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find('+', start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

AppError invalid(std::string_view why, std::string_view text) {
  return AppError::invalid_argument(std::string(why) + " in accelerator '" + std::string(text) + "'");
}

}  // namespace

std::uint32_t Accelerator::id() const {
  // Keysyms in use are below 0x10000 or in the XF86 block 0x1008FFxx; fold the
  // latter to 17 bits so the key and the four modifier bits fit in 32 bits.
  std::uint32_t key = keysym < 0x10000 ? keysym : 0x10000 | (keysym & 0xFFFF);
  // The key sits above the low four bits that hold the modifiers. XF86XK_AudioRaiseVolume,
  // 0x1008FF13, folds to 0x1FF13 and becomes 0x1FF130 before the modifiers are added.
  return (key << 4) | modifiers;
}

Result<Accelerator> parse_accelerator(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty()) return invalid("no key", trimmed);
  Accelerator acc;
  bool have_key = false;
  for (std::string_view raw : split_plus(trimmed)) {
    const std::string_view token = trim_unicode_white_space(raw);
    // A "+" is purely a separator, so "Ctrl++" is refused here; the keypad's plus is written as
    // NUMADD or one of its synonyms.
    if (token.empty()) return invalid("empty token", trimmed);
    // Tested before the modifier lookup, so "A+Ctrl" is refused just as "A+B" is.
    if (have_key) return invalid("token after the key", trimmed);
    const std::string upper = ascii_upper(token);
    if (auto bit = modifier_bit(upper)) {
      // Bits are joined by OR, so the order of modifiers does not matter and a repeated one
      // changes nothing.
      acc.modifiers |= *bit;
      continue;
    }
    auto keysym = key_keysym(upper);
    if (!keysym) return invalid("unknown key '" + std::string(token) + "'", trimmed);
    acc.keysym = *keysym;
    have_key = true;
  }
  // Reached with modifiers alone, as in "Ctrl+Shift".
  if (!have_key) return invalid("no key", trimmed);
  return acc;
}

}  // namespace pixtrove
