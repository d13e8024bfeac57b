#include <gtest/gtest.h>

#include "core/utf8.h"

TEST(Utf8, lossy_conversion_replaces_only_invalid_sequences) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain/ascii", "plain/ascii"},
      {"caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600"},
      {"a\xff" "b", "a\uFFFD" "b"},
      {"\xc3", "\uFFFD"},                      // cut short
      {"\xc0\xaf", "\uFFFD\uFFFD"},            // overlong '/'
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(pixtrove::utf8_lossy(c.in), c.out);
}

TEST(Utf8, trims_unicode_white_space_at_both_ends_only) {
  EXPECT_EQ(pixtrove::trim_unicode_white_space("\u3000 a b\u00a0\t"), "a b");
  EXPECT_EQ(pixtrove::trim_unicode_white_space(" \u2028 "), "");
  EXPECT_EQ(pixtrove::trim_unicode_white_space("x"), "x");
}
