/*
 * Runs addresses through accepted_web_link, which gives back the trimmed address or nothing.
 */
#include <gtest/gtest.h>

#include "services/common/web_link.h"

TEST(WebLink, only_lower_case_http_and_https_are_accepted_after_trimming) {
  struct Case {
    const char* url;
    const char* opened;  // nullptr: refused
  } cases[] = {
      {"  https://example.com/a b  ", "https://example.com/a b"},
      {"\t\nhttp://example.com\r\n", "http://example.com"},
      {"\xC2\xA0https://example.com\xE3\x80\x80", "https://example.com"},  // no-break and ideographic space
      {"https://", "https://"},
      {"HTTPS://example.com", nullptr},
      {"Http://example.com", nullptr},
      {"ftp://example.com", nullptr},
      {"mailto:a@b.c", nullptr},
      {"file:///etc/passwd", nullptr},
      {"javascript:alert(1)", nullptr},
      {"example.com", nullptr},
      {"", nullptr},
      {"\xE2\x80\x8Bhttps://example.com", nullptr},  // zero-width space is no white space
  };
  for (const auto& c : cases) {
    auto accepted = pixtrove::accepted_web_link(c.url);
    // A null expectation selects the refusal check; otherwise the assertion must hold before the
    // value is read.
    if (c.opened) {
      ASSERT_TRUE(accepted.has_value()) << c.url;
      EXPECT_EQ(*accepted, c.opened);
    } else {
      EXPECT_FALSE(accepted.has_value()) << c.url;
    }
  }
}
