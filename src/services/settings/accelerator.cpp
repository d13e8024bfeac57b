/*
 * Parses shortcut text such as "Ctrl+Shift+F5" into modifier bits and one key. The text is
 * trimmed, split at each plus sign and upper-cased token by token; a token is tried as a modifier
 * first and as a key name second, and the key must come last. The parsed value can then be packed
 * into a single number or tested for whether its key is one used in typing.
 */
#include "services/settings/accelerator.h"

#include "core/text.h"
#include "core/utf8.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace pixtrove {
namespace {

using namespace platform;

struct NamedKey {
  std::string_view name;  // upper case
  HotkeyKey key;
};

constexpr HotkeyKey ch(char c) { return platform::character_key(c); }

// Every key name besides letters, digits, F keys and keypad digits, which are generated.
constexpr NamedKey kNamedKeys[] = {
    {"`", ch('`')}, {"BACKQUOTE", ch('`')},
    {"\\", ch('\\')}, {"BACKSLASH", ch('\\')},
    {"[", ch('[')}, {"BRACKETLEFT", ch('[')},
    {"]", ch(']')}, {"BRACKETRIGHT", ch(']')},
    {",", ch(',')}, {"COMMA", ch(',')},
    {"=", ch('=')}, {"EQUAL", ch('=')},
    {"-", ch('-')}, {"MINUS", ch('-')},
    {".", ch('.')}, {"PERIOD", ch('.')},
    {"'", ch('\'')}, {"QUOTE", ch('\'')},
    {";", ch(';')}, {"SEMICOLON", ch(';')},
    {"/", ch('/')}, {"SLASH", ch('/')},
    {"SPACE", ch(' ')},
    {"UP", HotkeyKey::Up}, {"ARROWUP", HotkeyKey::Up},
    {"DOWN", HotkeyKey::Down}, {"ARROWDOWN", HotkeyKey::Down},
    {"LEFT", HotkeyKey::Left}, {"ARROWLEFT", HotkeyKey::Left},
    {"RIGHT", HotkeyKey::Right}, {"ARROWRIGHT", HotkeyKey::Right},
    {"BACKSPACE", HotkeyKey::Backspace},
    {"TAB", HotkeyKey::Tab},
    {"ENTER", HotkeyKey::Enter},
    {"ESCAPE", HotkeyKey::Escape}, {"ESC", HotkeyKey::Escape},
    {"INSERT", HotkeyKey::Insert},
    {"DELETE", HotkeyKey::Delete},
    {"HOME", HotkeyKey::Home},
    {"END", HotkeyKey::End},
    {"PAGEUP", HotkeyKey::PageUp},
    {"PAGEDOWN", HotkeyKey::PageDown},
    {"CAPSLOCK", HotkeyKey::CapsLock},
    {"NUMLOCK", HotkeyKey::NumLock},
    {"SCROLLLOCK", HotkeyKey::ScrollLock},
    {"PRINTSCREEN", HotkeyKey::PrintScreen},
    {"PAUSE", HotkeyKey::Pause}, {"PAUSEBREAK", HotkeyKey::Pause},
    {"NUMADD", HotkeyKey::KeypadAdd}, {"NUMPLUS", HotkeyKey::KeypadAdd},
    {"NUMPADADD", HotkeyKey::KeypadAdd}, {"NUMPADPLUS", HotkeyKey::KeypadAdd},
    {"NUMSUBTRACT", HotkeyKey::KeypadSubtract}, {"NUMPADSUBTRACT", HotkeyKey::KeypadSubtract},
    {"NUMMULTIPLY", HotkeyKey::KeypadMultiply}, {"NUMPADMULTIPLY", HotkeyKey::KeypadMultiply},
    {"NUMDIVIDE", HotkeyKey::KeypadDivide}, {"NUMPADDIVIDE", HotkeyKey::KeypadDivide},
    {"NUMDECIMAL", HotkeyKey::KeypadDecimal}, {"NUMPADDECIMAL", HotkeyKey::KeypadDecimal},
    {"NUMENTER", HotkeyKey::KeypadEnter}, {"NUMPADENTER", HotkeyKey::KeypadEnter},
    {"NUMEQUAL", HotkeyKey::KeypadEqual}, {"NUMPADEQUAL", HotkeyKey::KeypadEqual},
    {"VOLUMEUP", HotkeyKey::VolumeUp}, {"AUDIOVOLUMEUP", HotkeyKey::VolumeUp},
    {"VOLUMEDOWN", HotkeyKey::VolumeDown}, {"AUDIOVOLUMEDOWN", HotkeyKey::VolumeDown},
    {"VOLUMEMUTE", HotkeyKey::VolumeMute}, {"AUDIOVOLUMEMUTE", HotkeyKey::VolumeMute},
    {"MEDIAPLAY", HotkeyKey::MediaPlayPause},
    {"MEDIAPLAYPAUSE", HotkeyKey::MediaPlayPause},
    {"MEDIAPAUSE", HotkeyKey::MediaPause},
    {"MEDIASTOP", HotkeyKey::MediaStop},
    {"MEDIATRACKNEXT", HotkeyKey::MediaNext},
    {"MEDIATRACKPREV", HotkeyKey::MediaPrevious}, {"MEDIATRACKPREVIOUS", HotkeyKey::MediaPrevious},
};

struct NamedModifier {
  std::string_view name;
  std::uint8_t bit;
};

// CMD and COMMAND alone mean Super, but every combined "or control" spelling means Control.
constexpr NamedModifier kModifiers[] = {
    {"ALT", kHotkeyAlt},         {"OPTION", kHotkeyAlt},
    {"CTRL", kHotkeyControl},    {"CONTROL", kHotkeyControl},
    {"SHIFT", kHotkeyShift},
    {"SUPER", kHotkeySuper},     {"CMD", kHotkeySuper},         {"COMMAND", kHotkeySuper},
    {"CMDORCTRL", kHotkeyControl},      {"CMDORCONTROL", kHotkeyControl},
    {"COMMANDORCTRL", kHotkeyControl},  {"COMMANDORCONTROL", kHotkeyControl},
};

// Expects upper-case text and matches whole names only. An empty result is no error: the parser
// then tries the token as a key.
std::optional<std::uint8_t> modifier_bit(std::string_view upper) {
  for (const auto& m : kModifiers) {
    if (m.name == upper) return m.bit;
  }
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Expects upper-case text. Generated names are tried before the table, so "A" and "KEYA" give the
// same key, as do "5" and "DIGIT5". A lone "F" is taken as the letter here and never reaches the
// function key test.
std::optional<HotkeyKey> key_named(std::string_view upper) {
  std::string_view letter = upper.starts_with("KEY") ? upper.substr(3) : upper;
  if (letter.size() == 1 && letter[0] >= 'A' && letter[0] <= 'Z') return ch(letter[0]);
  std::string_view digit = upper.starts_with("DIGIT") ? upper.substr(5) : upper;
  if (digit.size() == 1 && is_digit(digit[0])) return ch(digit[0]);
  for (std::string_view prefix : {"NUMPAD", "NUM"}) {
    // The exact length keeps the prefixes apart: "NUMPAD7" fails for "NUM", which allows four
    // characters, and "NUMADD" fails for both and goes on to the table.
    if (upper.starts_with(prefix) && upper.size() == prefix.size() + 1 && is_digit(upper.back())) {
      return offset_key(HotkeyKey::Keypad0, upper.back() - '0');
    }
  }
  // At most two digits get through, so stoi can neither throw nor overflow. A leading zero is
  // refused, so "F05" is no key. "F24" gives offset 23 from F1, while "F25" passes this test but
  // fails the range below.
  if (upper.size() >= 2 && upper.size() <= 3 && upper[0] == 'F' && is_digit(upper[1]) &&
      (upper.size() == 2 || is_digit(upper[2])) && upper[1] != '0') {
    int n = std::stoi(std::string(upper.substr(1)));
    if (n >= 1 && n <= 24) return offset_key(HotkeyKey::F1, n - 1);
  }
  for (const auto& k : kNamedKeys) {
    if (k.name == upper) return k.key;
  }
  return std::nullopt;
}

// Empty parts are kept, so "Ctrl++" gives "Ctrl" and two empty parts, which the parser refuses; a
// plus sign can't be written as a key itself. The parts are views into the text, which must
// outlive them.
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

// The modifiers take the low four bits and the key the bits above: key value 5 with modifiers 3
// gives 5 × 16 + 3 = 83. Ids stay distinct only while all modifier bits fit in those four.
std::uint32_t Accelerator::id() const {
  return (static_cast<std::uint32_t>(key) << 4) | modifiers;
}

bool takes_typing_key(const Accelerator& accelerator) {
  // Shift is left out on purpose of this test: Shift+A still takes a typing key, Ctrl+A does not.
  if (accelerator.modifiers & (kHotkeyControl | kHotkeyAlt | kHotkeySuper)) return false;
  const HotkeyKey key = accelerator.key;
  // The ranges rest on the order of HotkeyKey: a key inserted between F1 and F24, or between
  // VolumeUp and MediaPrevious, would count as standing alone too. Enter or an arrow key is
  // outside them and gives true.
  const bool stands_alone = (key >= HotkeyKey::F1 && key <= HotkeyKey::F24) || key == HotkeyKey::PrintScreen ||
                            (key >= HotkeyKey::VolumeUp && key <= HotkeyKey::MediaPrevious);
  return !stands_alone;
}

Result<Accelerator> parse_accelerator(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  // Without this check, blank text would split into one empty part and be reported as an empty
  // token.
  if (trimmed.empty()) return invalid("no key", trimmed);
  Accelerator acc;
  bool have_key = false;
  for (std::string_view raw : split_plus(trimmed)) {
    const std::string_view token = trim_unicode_white_space(raw);
    if (token.empty()) return invalid("empty token", trimmed);
    // Tested before the lookup, so both a second key, as in "A+B", and a late modifier, as in
    // "A+Ctrl", are refused.
    if (have_key) return invalid("token after the key", trimmed);
    const std::string upper = ascii_upper(token);
    if (auto bit = modifier_bit(upper)) {
      // Repeated modifiers merge, so "Ctrl+Control+A" equals "Ctrl+A".
      acc.modifiers |= *bit;
      continue;
    }
    auto key = key_named(upper);
    if (!key) return invalid("unknown key '" + std::string(token) + "'", trimmed);
    acc.key = *key;
    have_key = true;
  }
  // Reached without a key when the text holds modifiers alone, such as "Ctrl+Shift".
  if (!have_key) return invalid("no key", trimmed);
  return acc;
}

}  // namespace pixtrove
