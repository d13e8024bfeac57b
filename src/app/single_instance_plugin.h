#pragma once
// Fills the single-instance plug-in's role: at its turn in the start-up order a
// second start hands its command line to the running instance and ends.
namespace pixtrove {

void install_single_instance_plugin();

}  // namespace pixtrove
