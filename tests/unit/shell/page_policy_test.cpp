// The policy a served page carries: configured policy, then nonces, then hashes.
#include <gtest/gtest.h>

#include "shell/page_policy.h"

using namespace pixtrove::shell;

namespace {

// Has both script-src and style-src, so sources are added to directives that exist. It is already
// in normalised form, which lets a test expect it back unchanged.
constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' asset: data:";

// Makes nonces predictable: counter(7) yields 7, 8, 9. The count lives inside the returned
// function, so every call of counter starts afresh.
std::function<std::uint64_t()> counter(std::uint64_t start) {
  return [n = start]() mutable { return n++; };
}

}  // namespace

TEST(PagePolicy, hashes_follow_self_in_script_src_and_the_policy_leads_the_head) {
  const std::string html = "<!doctype html><html><head><meta charset=\"utf-8\"><script>a()</script></head></html>";
  // The hashes come from the caller and are copied in as given; the inline script in the page adds
  // none of its own.
  const PolicedPage page = police_page(html, kPolicy, {"'sha256-A'", "'sha256-B'"}, counter(1));
  EXPECT_EQ(page.policy,
            "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' asset: data:");
  // The policy holds only single quotes and nothing that needs escaping, so it can be pasted into
  // the attribute as it is.
  const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + page.policy + "\">";
  EXPECT_EQ(page.html, "<!doctype html><html><head>" + meta + "<meta charset=\"utf-8\"><script>a()</script></head></html>");
}

TEST(PagePolicy, each_placeholder_gets_its_own_nonce_before_the_hashes) {
  const std::string html =
      "<head><style nonce=\"__APP_SHELL_STYLE_NONCE__\">p{}</style>"
      "<script nonce=\"__APP_SHELL_SCRIPT_NONCE__\">x()</script>"
      "<script nonce=\"__APP_SHELL_SCRIPT_NONCE__\">y()</script></head>";
  const PolicedPage page = police_page(html, kPolicy, {"'sha256-A'"}, counter(7));
  // Script placeholders are filled first, then the style one.
  EXPECT_NE(page.html.find("<script nonce=\"7\">x()</script><script nonce=\"8\">y()</script>"), std::string::npos);
  // The style element stands first in the page yet gets 9, because 7 and 8 went to the scripts.
  EXPECT_NE(page.html.find("<style nonce=\"9\">"), std::string::npos);
  EXPECT_EQ(page.html.find("__APP_SHELL_"), std::string::npos);
  // Both script nonces are listed, between 'self' and the hash.
  EXPECT_NE(page.policy.find("script-src 'self' 'nonce-7' 'nonce-8' 'sha256-A';"), std::string::npos);
  EXPECT_NE(page.policy.find("style-src 'self' 'unsafe-inline' 'nonce-9';"), std::string::npos);
}

TEST(PagePolicy, a_page_without_placeholders_or_hashes_keeps_the_configured_policy) {
  const PolicedPage page = police_page("<head></head>", kPolicy, {}, counter(1));
  EXPECT_EQ(page.policy, kPolicy);
}

TEST(PagePolicy, missing_directives_are_added_and_spacing_is_normalised) {
  const PolicedPage page =
      police_page("<head></head>", "  default-src   'self' ;;img-src data:  ", {"'sha256-A'"}, counter(1));
  // The empty directive between the semicolons vanishes and runs of spaces shrink to one. The
  // added script-src holds only the hash; 'self' is not carried over from default-src.
  EXPECT_EQ(page.policy, "default-src 'self'; img-src data:; script-src 'sha256-A'");
}

TEST(PagePolicy, policy_element_goes_first_into_whatever_head_the_page_has) {
  const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'\">";
  // Tag names match in any case, and "<header>" is not taken for "<head>". Without a head, one is
  // made inside "<html>"; without that too, the element follows the doctype or else starts the
  // page.
  const std::pair<std::string, std::string> cases[] = {
      {"<HTML><HEAD lang=\"en\"><title>t</title></HEAD></HTML>",
       "<HTML><HEAD lang=\"en\">" + meta + "<title>t</title></HEAD></HTML>"},
      {"<html><header></header></html>", "<html><head>" + meta + "</head><header></header></html>"},
      {"<!doctype html><p>x</p>", "<!doctype html>" + meta + "<p>x</p>"},
      {"<p>x</p>", meta + "<p>x</p>"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(insert_policy_element(in, "default-src 'self'"), out) << in;
}

TEST(PagePolicy, policy_text_is_escaped_inside_the_attribute) {
  const std::string html = insert_policy_element("<head></head>", "a \"b\" & <c>");
  // Quotes, ampersands and "<" are escaped once each, while ">" stays, as it cannot end a quoted
  // attribute.
  EXPECT_NE(html.find("content=\"a &quot;b&quot; &amp; &lt;c>\""), std::string::npos);
}
