#include "app/command_registry.h"

namespace pixtrove {

void register_cloud_commands() {}

}  // namespace pixtrove
