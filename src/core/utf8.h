#pragma once
// Small UTF-8 helpers: walking code points, Unicode white space, and lossy
// conversion of byte strings (Linux paths) into valid UTF-8 text for pages.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace pixtrove {

struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 1;  // bytes taken; 1 for an invalid byte
  bool valid = false;
};

// The code point that starts at byte `pos` (pos < text.size()).
Utf8Char decode_utf8_at(std::string_view text, std::size_t pos);

// The White_Space property of Unicode.
bool is_unicode_white_space(char32_t c);

// Removes leading and trailing Unicode white space.
std::string_view trim_unicode_white_space(std::string_view text);

// Every byte sequence that is not valid UTF-8 becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);
std::string path_to_text(const std::filesystem::path& path);

// Full Unicode lower-casing of UTF-8 text (invalid bytes become U+FFFD).
std::string utf8_to_lower(std::string_view text);

}  // namespace pixtrove
