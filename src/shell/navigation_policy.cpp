#include "shell/navigation_policy.h"

#include "shell/origin.h"

namespace pixtrove::shell {

bool is_own_origin(const QUrl& url) {
  return url.scheme() == QLatin1String(kAppScheme) && url.host() == QLatin1String("localhost") &&
         url.port() == -1 && url.userInfo().isEmpty();
}

NavigationVerdict navigation_verdict(const QUrl& url, bool followed_link, bool main_frame) {
  if (is_own_origin(url)) return NavigationVerdict::Allow;
  // Empty frames made by our own pages.
  if (!main_frame && url.scheme() == QLatin1String("about")) return NavigationVerdict::Allow;
  const bool web = url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http");
  if (web && followed_link && url.isValid() && !url.host().isEmpty()) return NavigationVerdict::OpenExternally;
  return NavigationVerdict::Block;
}

}  // namespace pixtrove::shell
