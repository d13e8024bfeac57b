#include "services/presence/presence.h"

#include "services/account/session_refresh.h"

namespace pixtrove {

void install_presence_hooks() { set_presence_update_hook(request_presence_update); }

}  // namespace pixtrove
