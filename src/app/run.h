#pragma once

namespace pixtrove {

// Prepares the process in its fixed order and runs the event loop. Never returns:
// the process ends with the loop's exit status, or with a fatal error.
int run(int argc, char** argv);

}  // namespace pixtrove
