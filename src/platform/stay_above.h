#pragma once
// Keeps one top-level X window above every other one, also above windows mapped or
// raised after it (notifications, tooltips, a window manager's own stacking), until
// it is let go: the root window's stacking changes are watched on a connection of
// our own, and the window is raised again whenever another comes above it.
#include <cstdint>

namespace pixtrove::platform {

// Starts keeping `window` (a top-level window of ours, before or after the window
// manager framed it) on top; replaces any window kept before.
void keep_window_above(std::uint32_t window);
// Stops keeping it; the window stays where it is.
void stop_keeping_window_above();

}  // namespace pixtrove::platform
