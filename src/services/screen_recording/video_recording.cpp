/*
 * Turns requests to start, stop, save or shut down a recording into either a pipeline start or a
 * one-byte control code sent to the running one. The session state in the app state decides which:
 * an active session is only signalled, an idle one may be started. Both kinds of start share one
 * mutex and read the session again once they hold it. The hotkey tasks pass the capture session
 * gate before they reach the same functions, the evidence key by way of installed hooks.
 */
#include "services/screen_recording/video_recording.h"

#include <algorithm>
#include <mutex>

#include "core/logging.h"
#include "services/account/oauth_client.h"
#include "services/capture/x11_session.h"
#include "services/screen_recording/recording_pipeline.h"
#include "services/screen_recording/recording_save.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

constexpr const char* kTarget = "pixtrove::video";

// Held through the whole pipeline start by standard and dashcam starts alike, so the two kinds
// cannot overlap either.
std::mutex g_start_mutex;
std::mutex g_hooks_mutex;
DashcamHooks g_hooks;

// With no sender set the code is dropped silently, so Shutdown can be sent without first asking
// whether anything records.
void send(RecordingControlCode code) {
  if (auto sender = app_state().recording_control.get()) (*sender)(static_cast<std::uint8_t>(code));
}

}  // namespace

Status toggle_standard_recording() {
  auto& state = app_state();
  const VideoSessionState now = state.video_session.get();
  if (now.active) {
    if (!now.dashcamMode) send(RecordingControlCode::Stop);
    return Status::success();
  }
  if (Status x11 = require_x11_session(); !x11) return x11;
  // Starts are serialised: a start that comes while another runs does nothing.
  std::unique_lock lock(g_start_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return Status::success();
  // Another start may have finished between the first check and taking the lock, so the state is
  // read again; the first answer may be stale by now.
  if (state.video_session.read([](const VideoSessionState& v) { return v.active; })) return Status::success();
  const VideoSettings section = state.current_settings.read([](const AppSettings& s) { return s.video; });
  RecordingStart start;
  start.section = section;
  start.clip_seconds = clip_length_seconds(section);
  // The clip length in milliseconds: 30 s gives 30000.0. The dashcam start sets a ring length
  // instead and leaves this field at its default.
  start.deadline_ms = static_cast<double>(start.clip_seconds) * 1000.0;
  start.main_window_hud = true;
  Status started = start_recording_pipeline(std::move(start));
  if (!started) log::error(kTarget, "video recording start failed: {}", started.error().message());
  return started;
}

// A clip of 2 s gets a ring of 3 s; one of 10 s keeps 10 s.
std::uint64_t dashcam_ring_seconds(std::uint64_t clip_seconds) { return std::max<std::uint64_t>(clip_seconds, 3); }

Status start_dashcam_from_settings() {
  auto& state = app_state();
  if (state.video_session.read([](const VideoSessionState& v) { return v.active; })) return Status::success();
  if (Status x11 = require_x11_session(); !x11) return x11;
  std::unique_lock lock(g_start_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return Status::success();
  if (state.video_session.read([](const VideoSessionState& v) { return v.active; })) return Status::success();
  const VideoEvidenceSettings evidence =
      state.current_settings.read([](const AppSettings& s) { return s.videoEvidence; });
  if (!evidence.enabled) return Status::success();
  RecordingStart start;
  start.section = evidence;
  start.dashcam_mode = true;
  start.clip_seconds = clip_length_seconds(start.section);
  start.ring_seconds = dashcam_ring_seconds(start.clip_seconds);
  Status started = start_recording_pipeline(std::move(start));
  if (!started) {
    log::error(kTarget, "dashcam start failed: {}", started.error().message());
    return started;
  }
  // A switch-off saved while the ring was starting found no ring to stop; it stops here.
  if (!state.current_settings.read([](const AppSettings& s) { return s.videoEvidence.enabled; })) {
    stop_dashcam_recording();
  }
  return started;
}

void stop_dashcam_recording() {
  // One copy of the state, so that both flags tested below come from the same moment.
  const VideoSessionState v = app_state().video_session.get();
  if (v.active && v.dashcamMode) send(RecordingControlCode::StopDashcam);
}

// Success does not prove that a clip was written: a switched-off feature or no running dashcam
// also returns success.
Status save_dashcam_snapshot() {
  auto& state = app_state();
  if (!state.current_settings.read([](const AppSettings& s) { return s.videoEvidence.enabled; })) {
    return Status::success();
  }
  const VideoSessionState v = state.video_session.get();
  if (!v.active || !v.dashcamMode) return Status::success();
  return save_dashcam_clip();
}

std::string video_recording_session_json() {
  const VideoSessionState v = app_state().video_session.get();
  return serialize_video_session_state(v.active, v.dashcamMode, v.deadlineMs, v.useMainWindowRecordingHud);
}

void record_video_hotkey_task() {
  if (!ensure_capture_session()) return;
  const VideoSessionState v = app_state().video_session.get();
  if (v.active && v.dashcamMode) return;
  (void)toggle_standard_recording();
}

void set_dashcam_hooks(DashcamHooks hooks) {
  std::lock_guard lock(g_hooks_mutex);
  g_hooks = std::move(hooks);
}

void video_evidence_hotkey_task() {
  if (!ensure_capture_session()) return;
  auto& state = app_state();
  bool enabled = false;
  // The switch is sampled during the session read, and the choice below rests on these two local
  // values alone.
  const VideoSessionState v = state.video_session.read([&](const VideoSessionState& s) {
    enabled = state.current_settings.read([](const AppSettings& a) { return a.videoEvidence.enabled; });
    return s;
  });
  if (!enabled || (v.active && !v.dashcamMode)) return;
  DashcamHooks hooks;
  {
    // The hooks are copied under the lock and called after its release, so a slow hook doesn't
    // hold up set_dashcam_hooks, and a hook that calls it can't deadlock.
    std::lock_guard lock(g_hooks_mutex);
    hooks = g_hooks;
  }
  // A standard recording has already returned above, so active here means a dashcam to save from,
  // and idle means one to start.
  auto& hook = v.active ? hooks.save_snapshot : hooks.start_from_settings;
  if (!hook) {
    log::info(kTarget, "dashcam recording is not available in this build");
    return;
  }
  (void)hook();
}

void stop_recording_for_shutdown(std::chrono::milliseconds limit) {
  // The code must go out before the wait, or a running recording would have no request to end
  // while the limit runs down. On a timeout only a warning is logged and shutdown goes on.
  send(RecordingControlCode::Shutdown);
  if (!wait_for_recording_tasks(limit)) log::warn(kTarget, "recording still ending at shutdown");
}

}  // namespace pixtrove
