/*
 * Trims Unicode white space from both ends of UTF-8 text, and on that basis tells blank text and
 * accepts web links. Trimming works on views into the caller's bytes, one whole code point at a
 * time; an accepted link is copied into its own string.
 */
#include "services/web_link.h"

#include <cstdint>

namespace pixtrove {
namespace {

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point at text[pos..pos+len); len is its encoded length.
char32_t decode(std::string_view text, std::size_t pos, std::size_t len) {
  // The caller makes sure that len bytes exist. Example: E3 80 80 gives 3 << 12 = 0x3000, the
  // ideographic space.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

std::size_t lead_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  // A stray continuation byte also lands here, so it counts as a four-byte lead.
  return 4;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (!text.empty()) {
    std::size_t len = lead_length(static_cast<unsigned char>(text.front()));
    if (len > text.size() || !is_unicode_whitespace(decode(text, 0, len))) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to the lead: for a trailing C2 A0 it stops at
    // C2, with len 2.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t len = text.size() - start;
    // A lead that disagrees with the bytes found ends the trimming, so malformed bytes stay in the
    // text.
    if (lead_length(static_cast<unsigned char>(text[start])) != len || !is_unicode_whitespace(decode(text, start, len))) {
      break;
    }
    text.remove_suffix(len);
  }
  return text;
}

bool is_blank_text(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

std::optional<std::string> accepted_web_link(std::string_view url) {
  std::string_view trimmed = trim_unicode_whitespace(url);
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) return std::string(trimmed);
  return std::nullopt;
}

}  // namespace pixtrove
