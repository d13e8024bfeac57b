#include "app/command_registry.h"

namespace pixtrove {

void register_app_info_commands() {}

}  // namespace pixtrove
