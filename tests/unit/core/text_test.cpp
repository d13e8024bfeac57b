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
