#pragma once
// The rich presence shown in the Discord client. Owned by the cloud-account
// subsystem; until it is built nothing is shown, so there is nothing to update or clear.
namespace pixtrove {

// Starts the presence task, detached.
void request_presence_update();
// Has sign-in and refresh ask for presence updates.
void install_presence_hooks();
// Clears the presence and closes its connection; safe to call more than once.
void clear_presence_on_exit();

}  // namespace pixtrove
