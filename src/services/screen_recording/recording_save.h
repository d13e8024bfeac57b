#pragma once
// What a saved recording shares with every recording save: the progress key and
// events the library panel shows as a card, the history entry, the capture sounds
// and the optional upload.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"

namespace pixtrove {

inline constexpr const char* kLocalSaveKeyPrefix = "__pixtrove_local_save:";

// "__pixtrove_local_save:" + a fresh UUID.
std::string new_local_save_key();
void emit_local_save_progress(const std::string& key, std::uint32_t loaded,
                              const std::optional<std::string>& display_path);
// `existing_file_kept`: the file "overwrite" found that is not the app's own, kept
// while the recording was saved beside it; the completion says so and names it
// ("existingFileKept": "not_own_capture", "existingFilePath").
void emit_local_save_complete(const std::string& key, const std::string& display_path,
                              const std::optional<std::filesystem::path>& existing_file_kept);
// What a failed save left for the user: the work folder the next start saves from,
// or the part recorded until the failure, saved at the display path.
struct SaveFailureKeeps {
  std::optional<std::filesystem::path> work_folder;
  bool part_saved = false;
};
// The completion of a failed save, with its error, so the card never stays.
void emit_local_save_failed(const std::string& key, const std::string& display_path, const std::string& error,
                            const SaveFailureKeeps& keeps = {});

// The saved file recorded as the app's own and its entry at the front of the history
// ("monitor", size when known); then the upload, started on its own, when asked for.
Status add_recording_to_history(const std::filesystem::path& output, bool upload);
// The upload of a saved recording is the cloud's: it installs this at set-up; the
// hook queues the upload and returns at once.
using RecordingUploadHook = std::function<void(const std::string& path)>;
void set_recording_upload_hook(RecordingUploadHook hook);

// The shutter sound played to its end, then the completion sound started.
void play_recording_saved_sounds();

// A dashcam clip's length: no more than was recorded, is buffered or is configured,
// and at least 0.001 s.
double dashcam_clip_seconds(double buffered, double elapsed, double limit);
// Saves the running dashcam's last seconds as a clip while it goes on recording:
// progress 0, 22, 40, 85, 92 and the completion (a failed completion once any step
// past 0 fails), sounds, history entry. Nothing while no dashcam runs.
Status save_dashcam_clip();

}  // namespace pixtrove
