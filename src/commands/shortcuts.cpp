#include "app/command_registry.h"

namespace pixtrove {

void register_shortcuts_commands() {}

}  // namespace pixtrove
