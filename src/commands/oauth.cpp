#include "app/command_registry.h"

namespace pixtrove {

void register_oauth_commands() {}

}  // namespace pixtrove
