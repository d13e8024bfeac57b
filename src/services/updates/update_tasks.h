#pragma once
// What start-up uses of the update subsystem. Owned by that subsystem; until it is
// built no badge shows and no check runs.
namespace pixtrove {

// Whether the updates badge shows; reads the settings itself (hold no settings lock).
bool update_badge_visible();
void spawn_startup_update_probe();
void spawn_periodic_update_check();

}  // namespace pixtrove
