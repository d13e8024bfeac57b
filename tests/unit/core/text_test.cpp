#include <gtest/gtest.h>

#include "core/text.h"

using namespace pixtrove;

TEST(Text, blank_means_only_unicode_white_space) {
  for (const char* blank : {"", " ", "\t\r\n", "\xE2\x80\x83\xC2\xA0"}) EXPECT_TRUE(is_blank(blank)) << blank;
  for (const char* text : {"a", " a ", "\xE2\x80\x8B"}) EXPECT_FALSE(is_blank(text)) << text;
}

TEST(Text, trimmed_keeps_inner_space_and_non_space_marks) {
  EXPECT_EQ(trimmed("\xC2\xA0 a b\t\xE3\x80\x80"), "a b");
  EXPECT_EQ(trimmed("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is no white space
  EXPECT_EQ(trimmed(" \n "), "");
}

TEST(Text, case_mapping_touches_ascii_letters_only) {
  struct Case {
    const char* in;
    const char* lower;
    const char* upper;
  } cases[] = {
      {"Content-Type", "content-type", "CONTENT-TYPE"},
      {"az AZ 09 @[`{", "az az 09 @[`{", "AZ AZ 09 @[`{"},
      {"\xC3\x84pfel", "\xC3\x84pfel", "\xC3\x84PFEL"},  // Ä stays as its bytes
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(ascii_upper(c.in), c.upper) << c.in;
  }
}

TEST(Text, visible_ascii_is_exclusive_of_space_controls_and_other_bytes) {
  using namespace std::string_literals;
  for (const std::string ok : {""s, "at_0123abcdef"s, "eyJhbGciOi.J9-_~+/="s, "!~"s}) {
    EXPECT_TRUE(is_visible_ascii(ok)) << ok;
  }
  for (const std::string bad : {"a b"s, "a\r\nb"s, "a\0b"s, "\x1b[2J"s, "a\x7f"s, "gr\xC3\xBC\xC3\x9F"s, "\t"s}) {
    EXPECT_FALSE(is_visible_ascii(bad)) << bad;
  }
}

TEST(Text, control_characters_are_escaped_and_everything_else_kept) {
  using namespace std::string_literals;
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"pixtrove://auth/callback?code=x", "pixtrove://auth/callback?code=x"},
      {"a\nINFO forged", "a\\nINFO forged"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"nul\0end"s, "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"next\xC2\x85line \xC2\x9B" "1m", "next\\u0085line \\u009b1m"},  // C1 controls in UTF-8
      {"B\xC3\xA4r \xC2\xA0 \xE2\x80\xA8 C:\\x", "B\xC3\xA4r \xC2\xA0 \xE2\x80\xA8 C:\\x"},
      {"cut \xC2", "cut \xC2"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control_characters(c.in), c.out) << c.in;
}
