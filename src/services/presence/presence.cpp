/*
 * Installs a hook that does nothing when called; clearing at exit is empty too.
 */
#include "services/presence/presence.h"

#include "services/account/session_refresh.h"

namespace pixtrove {

void request_presence_update() {}
void clear_presence_on_exit() {}

void install_presence_hooks() { set_presence_update_hook(request_presence_update); }

}  // namespace pixtrove
