#pragma once
// Fills the single-instance plug-in's role: at its turn in the start-up order a
// second start hands its command line to the running instance and ends.
namespace pixtrove {

void install_single_instance_plugin();
// Stops listening and removes the socket, so a program started now becomes the
// running instance (the update's restart). Main thread.
void release_single_instance();
// Claims the instance socket again after a release whose restart failed: this
// program stays the running one. Main thread.
void reclaim_single_instance();

}  // namespace pixtrove
