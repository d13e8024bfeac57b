/*
 * Pins the source strings a policy uses to admit scripts. Script files have CRLF folded to LF
 * before hashing, while inline bodies are cut out of the page untouched. The file test builds its
 * expectations with csp_sha256_source, so it rests on the fixed digests checked first.
 */
#include <gtest/gtest.h>

#include "config/csp_hashes.h"

using namespace pixtrove::config;

TEST(CspHashes, source_is_sha256_in_base64_with_quotes) {
  EXPECT_EQ(csp_sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(csp_sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // 32 digest bytes give 44 base64 characters; with "sha256-" (7) and two quotes that makes 53.
  EXPECT_EQ(csp_sha256_source("x").size(), 53u);
}

TEST(CspHashes, script_files_are_hashed_with_lf_line_ends) {
  EXPECT_EQ(script_file_source("a();\r\nb();\r\n"), csp_sha256_source("a();\nb();\n"));
  // A lone CR is content, not a line end to fold.
  EXPECT_EQ(script_file_source("a();\rb();"), csp_sha256_source("a();\rb();"));
}

TEST(CspHashes, inline_script_bodies_are_taken_exactly) {
  struct Case {
    const char* html;
    std::vector<std::string> bodies;
  };
  // An element with src yields no body, data-src does not count as src, and an unclosed element
  // yields nothing.
  const Case cases[] = {
      {"<script>a()</script>", {"a()"}},
      {"<head>\n  <script>\n    a();\n  </script>\n</head>", {"\n    a();\n  "}},
      {"<SCRIPT type=\"module\">m()</SCRIPT>", {"m()"}},
      {"<script src=\"x.js\"></script><script>b()</script>", {"b()"}},
      {"<script defer src='x.js'></script>", {}},
      {"<script data-src=\"x\">c()</script>", {"c()"}},
      {"<script title=\"a>b\">d()</script>", {"d()"}},
      {"<!-- <script>hidden()</script> --><script>e()</script>", {"e()"}},
      {"<scripts>no</scripts>", {}},
      {"<script>if (a < b) x = '</scr' + 'ipt>';</script>", {"if (a < b) x = '</scr' + 'ipt>';"}},
      {"<script>unterminated()", {}},
      {"<p>no scripts</p>", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(inline_script_bodies(c.html), c.bodies) << c.html;
}
