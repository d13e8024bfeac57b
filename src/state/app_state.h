#pragma once
// The one application state: 21 independent cells, each one lock around one value.
// Lock order for the few holders of two cells: video_session (read), then
// current_settings (read), then a mutex cell.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/app_settings.h"
#include "state/cell.h"
#include "state/state_types.h"

namespace pixtrove {


struct AppState {
  RwCell<AppSettings> current_settings{app_settings_default()};
  RwCell<std::optional<std::filesystem::path>> settings_path;
  RwCell<CaptureHistoryStore> history_entries;
  RwCell<std::optional<std::filesystem::path>> capture_history_path;
  MutexCell<std::optional<std::string>> session_access_token;
  MutexCell<std::optional<std::int64_t>> session_expires_at;
  MutexCell<std::optional<std::string>> session_user_info;  // JSON text
  MutexCell<std::optional<std::string>> pending_oauth_callback;
  MutexCell<std::optional<PkceSession>> oauth_pkce_session;
  RwCell<VideoSessionState> video_session;
  MutexCell<std::optional<RecordingControlSender>> recording_control;
  MutexCell<std::optional<LatestUpdateInfo>> update_state;
  MutexCell<bool> update_available_flag{false};
  MutexCell<std::vector<std::string>> shortcut_failures;
  MutexCell<std::set<std::string>> shortcut_accelerators;
  MutexCell<std::map<std::uint32_t, std::string>> shortcut_actions_by_id;
  MutexCell<std::optional<std::string>> capture_preview_path;
  MutexCell<std::optional<std::string>> region_overlay_init;  // JSON text
  MutexCell<std::shared_ptr<MonitorPickerSession>> monitor_picker_session;
  MutexCell<std::shared_ptr<PendingFileExistsPrompt>> file_exists_prompt_pending;
  MutexCell<std::shared_ptr<RecordingSession>> dashcam_session;
};

// Registers the state once, before any hook is installed.
void register_app_state(std::unique_ptr<AppState> state);
// The registered state; asking before registration ends the process with
// "state() called before manage() for pixtrove_client_lib::state::app_state::AppState".
AppState& app_state();
bool app_state_registered();

}  // namespace pixtrove
