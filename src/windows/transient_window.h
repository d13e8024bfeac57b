#pragma once
// Short-lived capture windows (the preview toast, the sound windows): made afresh
// for every use with their start-up scripts, and deleted when closed, so a label is
// never taken by a window that is on its way out. Main thread only.
#include <string>
#include <utility>
#include <vector>

#include "config/app_context.h"

namespace pixtrove::shell {
class WebWindow;
}

namespace pixtrove {

// Name and source of a script run in the page's main frame before its own scripts.
using StartUpScript = std::pair<const char*, std::string>;

// Deletes a window of the same label that still waits for its deletion, then builds
// the window (not shown) with the scripts; nullptr when it cannot be made.
shell::WebWindow* create_transient_window(const config::WindowDefinition& definition,
                                         const std::vector<StartUpScript>& scripts);

// Asks the window of that label to close (it is deleted afterwards); whether one existed.
bool close_transient_window(const std::string& label);

}  // namespace pixtrove
