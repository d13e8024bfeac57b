#pragma once
// The rich presence shown in the Discord client, as the rest of the app sees it: a
// refresh to request and a clearing on exit. The work is in discord_rpc (when and
// what) and discord_ipc (the client's socket).
namespace pixtrove {

// Starts a presence task, detached; the last request made is the one shown.
void request_presence_update();
// Has sign-in and refresh ask for presence updates.
void install_presence_hooks();
// Tells Discord to drop the activity and closes the connection; waits for a running
// exchange, never fails, safe to call more than once.
void clear_presence_on_exit();

}  // namespace pixtrove
