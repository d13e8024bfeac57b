#include "app/command_registry.h"

namespace pixtrove {

void register_updates_commands() {}

}  // namespace pixtrove
