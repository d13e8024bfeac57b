#pragma once

namespace pixtrove {

// Prepares the process in its fixed order and runs the event loop; returns the exit status.
int run(int argc, char** argv);

}  // namespace pixtrove
