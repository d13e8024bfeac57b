#pragma once
// Starting a recording and watching over it to its end: the pipeline start (work
// folder, display, encoder, capture thread, publication), the recording task
// (deadline, control codes, save road or discard) and the end of the session.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/result.h"
#include "model/app_settings.h"
#include "platform/screen_grab.h"
#include "services/capture/display_grab.h"
#include "services/encoding/recording_session.h"

namespace pixtrove {

inline constexpr auto kFirstFrameTimeout = std::chrono::seconds(20);

struct RecordingStart {
  VideoSettings section;
  bool dashcam_mode = false;
  std::uint64_t clip_seconds = 1;
  std::optional<double> deadline_ms;
  bool main_window_hud = false;
  std::optional<std::uint64_t> ring_seconds;
};
Status start_recording_pipeline(RecordingStart start);

// The index (in the server's order) of the display to record: the one with the
// identifier, else the first primary, else the first, of the list sorted by left,
// top, identifier; 0 for an empty list.
std::size_t choose_recording_display(const std::vector<platform::Display>& displays,
                                     std::optional<std::int64_t> record_display_id);
// The same over a display list that may not have been read: display 0 then, whose
// rectangle the recording reads from a fresh list.
std::size_t choose_recording_display(const Result<std::vector<platform::Display>>& displays,
                                     std::optional<std::int64_t> record_display_id);

// The FFmpeg arguments of a standard recording's live encode.
FfmpegArgs live_encode_args(const VideoExportPlan& plan, FrameSize size, const std::filesystem::path& intermediate);
// The dashcam's: 2-s Matroska segments seg_%04d.mkv in the work folder.
FfmpegArgs dashcam_encode_args(const VideoExportPlan& plan, FrameSize size, const std::filesystem::path& work_dir);
std::string segment_pattern(const std::filesystem::path& work_dir);

// $TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path recording_temp_root();

void recording_task(std::optional<double> deadline_ms, std::uint64_t clip_seconds,
                    std::shared_ptr<RecordingShared> shared, std::shared_ptr<RecordingControlChannel> channel);
// Stops a recording without producing anything and removes its work folder.
void discard_recording_session(std::unique_ptr<RecordingPipeline> pipeline);
// Back to idle: sender and session released, state idle, event, shortcuts.
void end_recording_session();

// Waits until no recording task runs, at most `limit`; true when none runs.
bool wait_for_recording_tasks(std::chrono::milliseconds limit);

}  // namespace pixtrove
