#include "core/text.h"

#include "core/utf8.h"

namespace pixtrove {
namespace {

// Locale-independent on purpose: std::tolower would follow the C locale.
std::string map_ascii(std::string_view text, char from, char to) {
  std::string out(text);
  for (char& c : out) {
    if (c >= from && c <= from + 25) c = static_cast<char>(c - from + to);
  }
  return out;
}

}  // namespace

std::string ascii_lower(std::string_view text) { return map_ascii(text, 'A', 'a'); }
std::string ascii_upper(std::string_view text) { return map_ascii(text, 'a', 'A'); }

std::string trimmed(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

bool is_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

}  // namespace pixtrove
