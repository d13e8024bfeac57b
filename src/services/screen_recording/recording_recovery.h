#pragma once
// What a start makes of a recording's work folder that an instance no longer running
// left behind (killed app, killed encoder, a finish that failed on a full disk): the
// video is finished as far as it plays, with its sound, saved into the save folder
// and entered into the history; a folder with nothing usable in it is removed.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "services/encoding/recording_plan.h"

namespace pixtrove {

inline constexpr const char* kRecordingManifestName = "recording.json";

// What recovery needs to know of a standard recording that the settings may no
// longer say: written into its work folder when it is made. (A dashcam's folder
// holds segments, no intermediate: recovery removes it.)
Status write_recording_manifest(const std::filesystem::path& work_dir, const VideoExportPlan& plan);
// The manifest's values over `fallback`; unknown or out-of-range values keep the fallback's.
VideoExportPlan read_recording_manifest(const std::filesystem::path& work_dir, const VideoExportPlan& fallback);
// When the recording in `work_dir` began: the manifest's start when it holds a sane
// one, else the folder's own time (its files are made when the recording begins and
// nothing is added later), else now.
std::chrono::system_clock::time_point recording_started_at(const std::filesystem::path& work_dir);

enum class RecoveryResult { Saved, Removed, Kept };
struct RecoveryOutcome {
  RecoveryResult result = RecoveryResult::Kept;
  std::optional<std::filesystem::path> saved;
  std::string detail;
};
// Blocking (runs FFmpeg). A folder whose save journal shows its file saved (a kill
// after the rename, of a recording's finish or of a clip's export) only gets what
// that save still lacked: the history entry and the folder's removal; one whose
// journal names a finished file that never took its name saves that file. A folder
// kept (no space to finish it now, or a failed finish) is tried again at the next start.
RecoveryOutcome recover_recording_folder(const std::filesystem::path& work_dir);
// Each folder as above, several at once (at most one per core): each is mostly
// FFmpeg start-ups and stream copies. The outcomes in the folders' order.
std::vector<RecoveryOutcome> recover_recording_folders(const std::vector<std::filesystem::path>& work_dirs);

}  // namespace pixtrove
