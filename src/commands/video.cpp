#include <nlohmann/json.hpp>

#include "app/command_registry.h"
#include "services/oauth_client.h"
#include "services/shortcut_service.h"
#include "services/video_recording.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

Result<ordered_json> video_recording_session_active(const CommandContext&, const json&) {
  return ordered_json::parse(video_recording_session_json());
}

// Starts, or stops the running standard recording. A start passes the sign-in gate.
Result<json> video_start_standard_recording(const CommandContext&, const json&) {
  const bool active = app_state().video_session.read([](const VideoSessionState& v) { return v.active; });
  if (!active && !ensure_capture_session()) return json(nullptr);
  if (Status done = toggle_standard_recording(); !done) return done.error();
  return json(nullptr);
}

}  // namespace

void register_video_commands() {
  register_command_handler("video_recording_session_active", OrderedCommandHandler(video_recording_session_active));
  register_command_handler("video_start_standard_recording", CommandHandler(video_start_standard_recording));
  set_hotkey_task("recordVideo", record_video_hotkey_task);
  set_hotkey_task("recordVideoEvidence", video_evidence_hotkey_task);
}

}  // namespace pixtrove
