/*
 * Gives the presence update and exit clearing empty bodies.
 */
#include "services/presence.h"

namespace pixtrove {

void request_presence_update() {}
void clear_presence_on_exit() {}

}  // namespace pixtrove
