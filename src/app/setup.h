#pragma once

namespace pixtrove {

// The set-up hook: runs once on the main thread when the event loop starts.
void setup_app();

}  // namespace pixtrove
