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

// Every byte a visible ASCII character ("!" to "~"): what a bearer or refresh token
// may hold, so it can never carry a header break or a control character.
bool is_visible_ascii(std::string_view text);

// The text with control characters (C0, DEL, and C1 in UTF-8) written as escapes
// ("\n", "\r", "\t", "\x1b", "\u0085"), so an outside value cannot start a line of
// its own or steer a terminal. Everything else stays as it is.
std::string escape_control_characters(std::string_view text);

}  // namespace pixtrove
