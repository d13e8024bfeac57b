#pragma once
// SIGTERM, SIGINT and SIGHUP quit the app as its tray's Quit does (a running
// recording is discarded and its work folder removed) instead of ending the
// process where it stands.
namespace pixtrove {

// Main thread, once, after the first web view exists: the web engine resets these
// signals to their defaults when it starts, which would undo an earlier install.
void install_quit_signals();

}  // namespace pixtrove
