#pragma once
// Hands the updater its build values and what an install needs of the shell.
namespace pixtrove {

// At set-up, before the update tasks start.
void install_update_hooks();

}  // namespace pixtrove
