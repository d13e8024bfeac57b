#pragma once
// Hands an address to the user's browser or mail/telephone program.
#include <QUrl>

namespace pixtrove::platform {

// The $BROWSER program when the variable is set (so the user's and the tests'
// choice wins over the desktop's scheme handlers), else the desktop's default.
// Returns false when nothing could be started.
bool open_with_system(const QUrl& url);

}  // namespace pixtrove::platform
