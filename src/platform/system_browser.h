#pragma once
// Hands an address to the user's browser or mail/telephone program.
#include <QUrl>

#include <functional>
#include <string>

#include "core/result.h"

namespace pixtrove::platform {

// The $BROWSER program when the variable is set (so the user's and the tests'
// choice wins over the desktop's scheme handlers), else the desktop's default.
// Safe on any thread: the opener is spawned, not forked from the caller, and reaped
// by a watcher of its own. At most a few openers start at once; while that many
// have neither ended nor had a few seconds to hand their address over, a further
// address is refused with an error saying so rather than queued. An error too when
// nothing could be started.
Status open_with_system(const QUrl& url);

// As open_with_system, watching the program it starts: `on_failure` runs, on a thread
// of its own, with the reason when the program ends unsuccessfully. An opener that
// keeps running (a browser it runs in the foreground) counts as having opened the
// address.
Status open_with_system_watched(const QUrl& url, std::function<void(const std::string& reason)> on_failure);

}  // namespace pixtrove::platform
