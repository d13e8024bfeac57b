#pragma once
// Hands an address to the user's browser or mail/telephone program.
#include <QUrl>

#include <functional>
#include <string>

namespace pixtrove::platform {

// The $BROWSER program when the variable is set (so the user's and the tests'
// choice wins over the desktop's scheme handlers), else the desktop's default.
// Returns false when nothing could be started.
bool open_with_system(const QUrl& url);

// As open_with_system, watching the program it starts: `on_failure` runs, on a thread
// of its own, with the reason when the program ends unsuccessfully. An opener that
// keeps running (a browser it runs in the foreground) counts as having opened the
// address. False, with nothing started, when no opener can be found or started.
bool open_with_system_watched(const QUrl& url, std::function<void(const std::string& reason)> on_failure);

}  // namespace pixtrove::platform
