#pragma once
// The control surface of recording: the start-or-stop of a standard recording,
// the recording keys' tasks, and what shutdown needs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/result.h"

namespace pixtrove {

// Starts a standard recording from the video settings, or sends Stop to the
// running standard recording. While a dashcam runs, or while another start is
// under way, it does nothing.
Status toggle_standard_recording();
// Starts a dashcam from the videoEvidence section when the feature is on and nothing
// records; otherwise does nothing.
Status start_dashcam_from_settings();
// Sends StopDashcam when a dashcam runs; a standard recording is never stopped here.
void stop_dashcam_recording();
// Saves the running dashcam's buffered seconds as a clip while it goes on.
Status save_dashcam_snapshot();
// The dashcam's ring length for its section: the clip length, at least 3 s.
std::uint64_t dashcam_ring_seconds(std::uint64_t clip_seconds);
// The session state's JSON form.
std::string video_recording_session_json();

// The recordVideo key: sign-in gate, then the toggle (nothing while a dashcam runs).
void record_video_hotkey_task();
// The recordVideoEvidence key: sign-in gate, then the dashcam start or snapshot
// through the hooks the dashcam installs.
void video_evidence_hotkey_task();
struct DashcamHooks {
  std::function<Status()> start_from_settings;
  std::function<Status()> save_snapshot;
};
void set_dashcam_hooks(DashcamHooks hooks);

// Shutdown: sends Shutdown to a running recording (a standard one is saved as by its
// stop key, a dashcam ends as by its switch) and waits, at most `limit`, for it.
void stop_recording_for_shutdown(std::chrono::milliseconds limit);

}  // namespace pixtrove
