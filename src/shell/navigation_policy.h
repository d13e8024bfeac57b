#pragma once
// Our windows never leave our own origin: other addresses are refused, and links to
// the web that the user follows open in the system browser instead.
#include <QUrl>

namespace pixtrove::shell {

enum class NavigationVerdict { Allow, OpenExternally, Block };

bool is_own_origin(const QUrl& url);
// user_followed_link: the user clicked a link (or asked for a new window by a click).
NavigationVerdict navigation_verdict(const QUrl& url, bool user_followed_link, bool main_frame);

}  // namespace pixtrove::shell
