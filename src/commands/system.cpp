#include "app/command_registry.h"

namespace pixtrove {

void register_system_commands() {}

}  // namespace pixtrove
