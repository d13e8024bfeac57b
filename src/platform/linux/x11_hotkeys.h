#pragma once
// System-wide key combinations as passive key grabs on the X root window, over a
// connection of their own with its own event thread.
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

struct HotkeyCombo {
  std::uint8_t modifiers = 0;  // HotkeyModifier bits
  std::uint32_t keysym = 0;
};

enum class KeyState { Pressed, Released };

using HotkeyHandler = std::function<void(std::uint32_t id, KeyState state)>;
// Hands a handler call to the thread that should run it.
using HotkeyPoster = std::function<void(std::function<void()>)>;

class X11Hotkeys {
 public:
  // Connects to `display` (empty: $DISPLAY) and starts the event thread; every
  // handler call goes through `post`.
  static Result<std::unique_ptr<X11Hotkeys>> connect(HotkeyPoster post, const std::string& display = {});
  ~X11Hotkeys();
  X11Hotkeys(const X11Hotkeys&) = delete;
  X11Hotkeys& operator=(const X11Hotkeys&) = delete;

  // Grabs the combination with every Caps Lock / Num Lock state. Fails, grabbing
  // nothing, when another client holds any of them or the keyboard has no such key.
  // Grabbing an id again replaces its earlier grab.
  Status grab(std::uint32_t id, HotkeyCombo combo, HotkeyHandler handler);
  void ungrab(std::uint32_t id);
  void ungrab_all();
  bool is_grabbed(std::uint32_t id) const;

  struct Impl;

 private:
  explicit X11Hotkeys(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pixtrove::platform
