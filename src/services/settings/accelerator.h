#pragma once
// Accelerator texts of the shortcut settings: tokens joined by "+", modifiers
// first and exactly one key last, letter case ignored. Pure; no OS calls.
#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "platform/hotkeys.h"

namespace pixtrove {

struct Accelerator {
  std::uint8_t modifiers = 0;  // platform::HotkeyModifier bits
  platform::HotkeyKey key = platform::HotkeyKey::F1;

  platform::HotkeyCombo combo() const { return {modifiers, key}; }

  // Depends only on the modifier set and the key, so synonyms and letter case
  // give the same identity.
  std::uint32_t id() const;
  bool operator==(const Accelerator&) const = default;
};

// Parses a text by the grammar; the text is trimmed of Unicode white space first.
// An error is an InvalidArgument naming what is wrong.
Result<Accelerator> parse_accelerator(std::string_view text);

// Whether the combination would take from every program a key that people type
// or edit with: any key but a function key, PrintScreen or a media key, held
// without Ctrl, Alt or Super (Shift alone still types). Such a combination is
// never grabbed.
bool takes_typing_key(const Accelerator& accelerator);

}  // namespace pixtrove
