#pragma once
// The small text helpers every layer needs: ASCII case mapping (for names and
// header values, never for user text) and Unicode white-space trimming.
#include <string>
#include <string_view>

namespace pixtrove {

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Without leading and trailing Unicode white space.
std::string trimmed(std::string_view text);
// Empty or only Unicode white space.
bool is_blank(std::string_view text);

}  // namespace pixtrove
