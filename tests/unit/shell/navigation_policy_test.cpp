#include <gtest/gtest.h>

#include "shell/navigation_policy.h"

using namespace pixtrove::shell;

TEST(NavigationPolicy, windows_stay_on_our_origin_and_followed_web_links_leave_for_the_browser) {
  using V = NavigationVerdict;
  struct Case {
    const char* url;
    bool link;
    bool main_frame;
    V verdict;
  };
  const Case cases[] = {
      {"app://localhost/src/index.html", false, true, V::Allow},
      {"app://localhost/src/region-overlay.html?x=1#y", true, true, V::Allow},
      {"app://evil.example/src/index.html", false, true, V::Block},
      {"app://localhost:8080/src/index.html", false, true, V::Block},
      {"app://user@localhost/src/index.html", false, true, V::Block},
      {"https://example.com/docs", true, true, V::OpenExternally},
      {"http://example.com/", true, false, V::OpenExternally},
      {"https://example.com/docs", false, true, V::Block},  // scripted, not followed
      {"file:///etc/passwd", true, true, V::Block},
      {"asset://localhost/%2Ftmp%2Fa.png", true, true, V::Block},
      {"javascript:alert(1)", true, true, V::Block},
      {"data:text/html,<p>x</p>", false, true, V::Block},
      {"about:blank", false, true, V::Block},
      {"about:blank", false, false, V::Allow},
      {"about:srcdoc", false, false, V::Allow},
      {"pixtrove://auth/callback", true, true, V::Block},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(navigation_verdict(QUrl(c.url), c.link, c.main_frame), c.verdict) << c.url;
  }
}
