#include "app/command_registry.h"

namespace pixtrove {

void register_captures_commands() {}

}  // namespace pixtrove
