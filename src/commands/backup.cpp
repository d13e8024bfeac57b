#include "app/command_registry.h"

namespace pixtrove {

void register_backup_commands() {}

}  // namespace pixtrove
