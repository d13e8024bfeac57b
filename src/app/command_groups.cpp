/*
 * Fills the command registry by running the group registrations in sequence; if two register one
 * name in the same way, the later body wins.
 */
#include "app/command_registry.h"

namespace pixtrove {

void register_all_command_groups() {
  register_app_info_commands();
  register_window_controls_commands();
  register_system_commands();
  register_shortcuts_commands();
  register_settings_commands();
  register_captures_commands();
  register_video_commands();
  register_oauth_commands();
  register_cloud_commands();
  register_updates_commands();
  register_backup_commands();
}

}  // namespace pixtrove
