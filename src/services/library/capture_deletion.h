#pragma once
// Which files a removal from the library may delete. The history names paths that
// came from outside too (a backup's, the cloud's, an edited file's), so a path is
// never deleted for being in the history alone: only a capture the app writes (an
// image or video ending of its own) lying in a save folder of the settings,
// directly or in its one date subfolder, is deleted. Backup import and cloud sync
// use the same rule for what they bring in.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/app_settings.h"

namespace pixtrove {

enum class CaptureFileVerdict {
  Delete,
  NotInSaveFolder,  // outside every save folder, or not a plain absolute path
  NotCaptureFile,   // in a save folder, but no image or video ending the app writes
};

// The save folders of the settings: for screenshots, recordings and the dashcam,
// the custom folder when one is set and the default folder (Pictures for
// screenshots, Videos for recordings), whether or not the custom one is chosen.
std::vector<std::filesystem::path> capture_save_folders(const AppSettings& settings,
                                                        const std::optional<std::filesystem::path>& pictures,
                                                        const std::optional<std::filesystem::path>& videos);

// The rule on the path's text alone: absolute, no "." or ".." component, no control
// character; its folder is a save folder or a folder directly inside one; its
// ending is one the app writes (lower case, as written).
CaptureFileVerdict capture_file_verdict(std::string_view path, std::span<const std::filesystem::path> save_folders);

// The answer's word for a kept file ("not_in_save_folder", "not_a_capture_file").
std::string_view kept_reason(CaptureFileVerdict verdict);

// Nothing at the path: none of the three is set.
struct CaptureDeletion {
  bool deleted = false;
  std::optional<CaptureFileVerdict> kept;  // there, but the rule keeps it
  int error = 0;                           // errno of a failed unlink
};

// Deletes the named file when the rule allows it, judged on the path as written
// and again on where its folder really lies (a symbolic link on the way may lead
// out of the save folders). The last component is never followed: a link is
// removed, never its target.
CaptureDeletion delete_capture_file(const std::string& path, std::span<const std::filesystem::path> save_folders);

// The save folders of the current settings and the user's folders.
std::vector<std::filesystem::path> current_capture_save_folders();

}  // namespace pixtrove
