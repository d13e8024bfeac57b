#pragma once
// Accelerator texts of the shortcut settings: tokens joined by "+", modifiers
// first and exactly one key last, letter case ignored. Pure; no OS calls.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace pixtrove {

enum AcceleratorModifier : std::uint8_t {
  kModAlt = 1 << 0,
  kModControl = 1 << 1,
  kModShift = 1 << 2,
  kModSuper = 1 << 3,
};

struct Accelerator {
  std::uint8_t modifiers = 0;  // AcceleratorModifier bits
  std::uint32_t keysym = 0;    // the key as an X keysym

  // Depends only on the modifier set and the key, so synonyms and letter case
  // give the same identity.
  std::uint32_t id() const;
  bool operator==(const Accelerator&) const = default;
};

// Parses a text by the grammar; the text is trimmed of Unicode white space first.
// An error is an InvalidArgument naming what is wrong.
Result<Accelerator> parse_accelerator(std::string_view text);

// The text without leading and trailing Unicode white space.
std::string trim_unicode_space(std::string_view text);

}  // namespace pixtrove
