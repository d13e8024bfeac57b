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

bool is_visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

std::string escape_control_characters(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto is_c1_lead = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]) == 0xc2 && i + 1 < text.size() &&
           static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    } else if (is_c1_lead(i)) {
      const auto next = static_cast<unsigned char>(text[++i]);
      out += {'\\', 'u', '0', '0', kHex[next >> 4], kHex[next & 15]};
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace pixtrove
