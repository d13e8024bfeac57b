/*
 * Reports no badge and returns from both spawn calls without starting work.
 */
#include "services/updates/update_tasks.h"

namespace pixtrove {

bool update_badge_visible() { return false; }
void spawn_startup_update_probe() {}
void spawn_periodic_update_check() {}

}  // namespace pixtrove
