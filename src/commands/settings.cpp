#include "app/command_registry.h"

namespace pixtrove {

void register_settings_commands() {}

}  // namespace pixtrove
