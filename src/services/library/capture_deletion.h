#pragma once
// Which files a removal from the library may delete, and which lie in a save folder.
// The history names paths that came from outside too (a backup's, an edited
// file's), so a path is never deleted for being in the history alone: only one of
// the app's own captures (own_captures.h) is deleted. The save-folder rule tells
// the uploads which other files are the user's captures.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "model/app_settings.h"

namespace pixtrove {

enum class CaptureFileVerdict {
  Capture,          // in a save folder, with an image or video ending the app writes
  NotInSaveFolder,  // outside every save folder, or not a plain absolute path
  NotCaptureFile,   // in a save folder, but no image or video ending the app writes
  NotOwnCapture,    // not a file the app wrote at that path (kept by a removal)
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

// An image or video ending the app writes (lower case, as written).
bool has_capture_file_ending(const std::filesystem::path& name);

// The answer's word for a kept file ("not_own_capture", "not_in_save_folder", ...).
std::string_view kept_reason(CaptureFileVerdict verdict);

// Nothing at the path: none of the three is set.
struct CaptureDeletion {
  bool deleted = false;
  std::optional<CaptureFileVerdict> kept;  // there, but the rule keeps it
  int error = 0;                           // errno of a failed unlink
};

// Deletes the named file only when it is one of the app's own captures: a regular
// file at that path as it was recorded, judged and unlinked through
// one handle on its folder. A link is never followed and never removed; a folder
// fails with EISDIR.
CaptureDeletion delete_capture_file(const std::string& path);

// Where the opened folder really lies, every link on its way resolved.
std::optional<std::filesystem::path> real_path_of_fd(int fd);

// The save folders of the current settings and the user's folders.
std::vector<std::filesystem::path> current_capture_save_folders();

// Whether the file opened as `fd` from `path` may be sent to the cloud: it was
// opened at that very path (no link anywhere on the way), is a regular file, is one
// of the app's own captures or a capture in a save folder, and its content is an
// image or video of a type the app saves. The error says which check failed.
Status check_capture_may_be_sent(const std::string& path, int fd);

}  // namespace pixtrove
