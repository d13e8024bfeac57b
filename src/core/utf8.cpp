/*
 * Decodes, checks, trims, repairs and lower-cases UTF-8 text. The walking functions all step
 * through decode_utf8_at, which reports a length of at least 1 even for a bad byte, so their loops
 * end on any input.
 */
#include "core/utf8.h"

#include <QString>

#include <algorithm>

namespace pixtrove {

Utf8Char decode_utf8_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte's high bits give the length, and min is the smallest code point that needs it.
  // For C3 A9, 0x03 shifted by 6 and joined with 0x29 gives U+00E9.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    // The default value is invalid with length 1, so callers step over one byte and try again at
    // the next.
    return {};
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the loop below within
  // bounds.
  if (pos + length > text.size()) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, length, true};
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last non-white-space character
  bool seen = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = decode_utf8_at(text, pos);
    // An invalid byte counts as content and is kept. For " a b ", begin stays at 1 and end moves
    // to 4, so inner white space survives. The result is a view into the caller's bytes.
    if (!(ch.valid && is_unicode_white_space(ch.code_point))) {
      if (!seen) begin = pos, seen = true;
      end = pos + ch.length;
    }
    pos += ch.length;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view{};
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Char ch = decode_utf8_at(bytes, pos);
    if (ch.valid) {
      out.append(bytes.substr(pos, ch.length));
    } else {
      // These three bytes are U+FFFD, written once per rejected byte: a lone E2 82 becomes two of
      // them, so the output can outgrow the reserved size.
      out.append("\xEF\xBF\xBD");
    }
    pos += ch.length;
  }
  return out;
}

// Meant for display: once a byte has been replaced, the text no longer names the same file.
std::string path_to_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::string utf8_to_lower(std::string_view text) {
  // ASCII, by far the common case, needs no Unicode tables.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      // The explicit range keeps the result independent of the C locale, unlike tolower.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  const QString lowered = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower();
  return lowered.toStdString();
}

}  // namespace pixtrove
