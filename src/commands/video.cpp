#include "app/command_registry.h"

namespace pixtrove {

void register_video_commands() {}

}  // namespace pixtrove
