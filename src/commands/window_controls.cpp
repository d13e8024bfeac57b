#include "app/command_registry.h"

namespace pixtrove {

void register_window_controls_commands() {}

}  // namespace pixtrove
