#pragma once
// Pushes the current settings into the rest of the system whenever the record is
// loaded or changed: tray icon, start at login, the shared HTTP client's proxy and
// the retention of backups and logs; and the dashcam stop that follows switching
// the dashcam feature off.
#include <functional>

namespace pixtrove {

// Work that belongs to subsystems outside this layer or built separately. Each owner
// installs its function once at start-up; a hook not installed is skipped.
enum class SettingsHook {
  ApplyTray,              // the shell: show or remove the tray icon by showTrayIcon
  RequestPresenceUpdate,  // presence: start a refresh task, return at once
  PruneBackupsAndLogs,    // retention clean-up by the general section
  StopDashcamRecording,   // recording: stop a running dashcam recording, else nothing
};
void install_settings_hook(SettingsHook hook, std::function<void()> fn);
void run_settings_hook(SettingsHook hook);

// Tray, start at login, HTTP client, retention: in this order, each whatever the
// outcome of the one before. Reads current_settings itself; never fails.
void apply_settings_side_effects();

// Starts the dashcam stop as a task of the runtime; nobody waits for it.
void spawn_dashcam_stop();

}  // namespace pixtrove
