#pragma once
// Our windows never leave our own origin: other addresses are refused, and links to
// the web that the user follows open in the system browser instead.
#include <QUrl>

namespace pixtrove::shell {

enum class NavigationVerdict { Allow, OpenExternally, Block };

bool is_own_origin(const QUrl& url);
// followed_link: the page followed a link or set its location (the engine reports
// both alike), or a click asked for a new window. Anything else off our origin
// (typed, reloads, form posts, redirects) is refused outright.
NavigationVerdict navigation_verdict(const QUrl& url, bool followed_link, bool main_frame);

}  // namespace pixtrove::shell
