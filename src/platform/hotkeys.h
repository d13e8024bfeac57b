#pragma once
// System-wide key combinations: the operating system's part of the global
// shortcuts. Keys are named the same on every keyboard layout; the implementation
// finds the key that carries the name in the layout in force, and follows the
// layout when it changes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"

namespace pixtrove::platform {

enum HotkeyModifier : std::uint8_t {
  kHotkeyAlt = 1 << 0,
  kHotkeyControl = 1 << 1,
  kHotkeyShift = 1 << 2,
  kHotkeySuper = 1 << 3,
};

// A character key is the printable ASCII character (' ' to '~', letters in upper
// case) that its key types without Shift or, failing that, with Shift: "Z" is the
// key labelled Z wherever the layout puts it, "1" the key labelled 1 on a layout
// that has the digits on the shifted level. Characters that only AltGr reaches
// have no key. Every other key has a name of its own below.
enum class HotkeyKey : std::uint16_t {
  F1 = 0x100,  // F1 to F24 in order
  F24 = F1 + 23,
  Keypad0 = 0x120,  // Keypad0 to Keypad9 in order
  Keypad9 = Keypad0 + 9,
  KeypadAdd,
  KeypadSubtract,
  KeypadMultiply,
  KeypadDivide,
  KeypadDecimal,
  KeypadEnter,
  KeypadEqual,
  Up = 0x140,
  Down,
  Left,
  Right,
  Backspace,
  Tab,
  Enter,
  Escape,
  Insert,
  Delete,
  Home,
  End,
  PageUp,
  PageDown,
  CapsLock,
  NumLock,
  ScrollLock,
  PrintScreen,
  Pause,
  VolumeUp = 0x160,
  VolumeDown,
  VolumeMute,
  MediaPlayPause,  // one key for play and play/pause
  MediaPause,
  MediaStop,
  MediaNext,
  MediaPrevious,
};

constexpr HotkeyKey character_key(char c) { return static_cast<HotkeyKey>(static_cast<unsigned char>(c)); }
constexpr bool is_character_key(HotkeyKey key) { return static_cast<std::uint16_t>(key) < 0x100; }
constexpr char key_character(HotkeyKey key) { return static_cast<char>(static_cast<std::uint16_t>(key)); }
constexpr HotkeyKey offset_key(HotkeyKey first, int n) {
  return static_cast<HotkeyKey>(static_cast<std::uint16_t>(first) + n);
}

struct HotkeyCombo {
  std::uint8_t modifiers = 0;  // HotkeyModifier bits
  HotkeyKey key = HotkeyKey::F1;
};

enum class KeyState { Pressed, Released };

using HotkeyHandler = std::function<void(std::uint32_t id, KeyState state)>;
// Hands a handler call to the thread that should run it.
using HotkeyPoster = std::function<void(std::function<void()>)>;

class Hotkeys {
 public:
  virtual ~Hotkeys() = default;

  // Takes the combination from every other program, whatever the Caps Lock and
  // Num Lock states. Fails, taking nothing, when another program holds it or the
  // keyboard has no such key. Grabbing an id again replaces its earlier grab.
  virtual Status grab(std::uint32_t id, HotkeyCombo combo, HotkeyHandler handler) = 0;
  virtual void ungrab(std::uint32_t id) = 0;
  virtual void ungrab_all() = 0;
  // False also for a grab that a later layout change left without a key.
  virtual bool is_grabbed(std::uint32_t id) const = 0;
};

// The desktop's hotkeys (`display` empty: the session's own); every handler call
// goes through `post`. Fails without a display.
Result<std::unique_ptr<Hotkeys>> connect_hotkeys(HotkeyPoster post, const std::string& display = {});

}  // namespace pixtrove::platform
