#pragma once
// Accelerator texts of the shortcut settings: tokens joined by "+", modifiers
// first and exactly one key last, letter case ignored. Pure; no OS calls.
#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "platform/linux/x11_hotkeys.h"

namespace pixtrove {

struct Accelerator {
  std::uint8_t modifiers = 0;  // platform::HotkeyModifier bits
  std::uint32_t keysym = 0;    // the key as an X keysym

  platform::HotkeyCombo combo() const { return {modifiers, keysym}; }

  // Depends only on the modifier set and the key, so synonyms and letter case
  // give the same identity.
  std::uint32_t id() const;
  bool operator==(const Accelerator&) const = default;
};

// Parses a text by the grammar; the text is trimmed of Unicode white space first.
// An error is an InvalidArgument naming what is wrong.
Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace pixtrove
