#pragma once
// Which files the app may delete, overwrite, send, archive or place, and why not.
// The history names paths that came from outside too (a backup's, an edited
// file's), so no road acts on a file for being in the history alone. Each road
// asks here:
// - delete: only one of the app's own captures, exactly as it was recorded;
// - overwrite with a new capture of the same name: the same;
// - send automatically (sync, after a capture): only the app's own captures, a
//   capture the user edited in place (same path, device and inode) included, and
//   never a file with another name (a hard link) as well;
// - send by hand: also a capture in a save folder the user has (a default one or one
//   chosen in Settings), judged by where it really lies, so save folders reached
//   through links work and a folder below one that leads out of it does not;
// - archive into a backup: one of the app's own captures, a regular file really
//   below a save folder, outside the data directory and not the archive itself;
// - place from a backup: a visible capture file name.
// A link in the last component is never followed on any road.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/app_settings.h"

namespace pixtrove {

enum class CustodyReason {
  Allowed,
  NotRegularFile,        // a folder, device, FIFO, or nothing there
  Link,                  // the last component is a symbolic link
  HardLinked,            // the file has another name as well, which may lie anywhere
  NotOwnCapture,         // the app did not write this file at this path
  OutsideSaveFolder,     // in no save folder (nor a folder directly inside one)
  LeadsOutOfSaveFolder,  // named in a save folder, but really lying elsewhere
  SaveFolderSetByBackup, // in a folder that only a backup's settings made a save folder
  NotCaptureFile,        // not an image or video name the app writes
  NotCaptureContent,     // the content is no image or video of the app's types
  OutsideRoot,           // not really below the backup's root
  AppDataOrArchive,      // the data directory's or the archive being written
};

struct CustodyVerdict {
  CustodyReason reason = CustodyReason::Allowed;
  bool allowed() const { return reason == CustodyReason::Allowed; }
  // A stable word for answers and logs ("not_own_capture", ...).
  std::string_view code() const;
  // The sentence for an error text ("not sent: ...").
  std::string_view text() const;
};

// The save folders of the settings and the user's folders, as written: the custom
// folders of screenshots, recordings and the dashcam (whether chosen or not) and the
// default folders. `set_by_backup` lists the custom ones that only a backup set.
struct SaveFolders {
  std::vector<std::filesystem::path> chosen;
  std::vector<std::filesystem::path> set_by_backup;
};
SaveFolders save_folders_of(const AppSettings& settings, const std::optional<std::filesystem::path>& pictures,
                            const std::optional<std::filesystem::path>& videos,
                            std::span<const std::filesystem::path> set_by_backup);
SaveFolders current_save_folders();

enum class CaptureFileVerdict {
  Capture,          // in a save folder, with an image or video ending the app writes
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

// Whether `path` is `base` or lies below it, whole components of their normal forms
// compared ("/a/bc" is not below "/a/b"); no link is followed.
bool within(const std::filesystem::path& path, const std::filesystem::path& base);

// An image or video ending the app writes (lower case, as written).
bool has_capture_file_ending(const std::filesystem::path& name);

// Where the opened file or folder really lies, every link on its way resolved.
std::optional<std::filesystem::path> real_path_of_fd(int fd);

// The save folders of the current settings and the user's folders.
std::vector<std::filesystem::path> current_capture_save_folders();

// Deletion: `st` is the file at `path`, its last component not followed.
CustodyVerdict judge_deletion(std::string_view path, const struct stat& st);

// Replacing the file at `path` (`st`, its last component not followed) by a new
// capture of the same name ("overwrite").
CustodyVerdict judge_overwriting(std::string_view path, const struct stat& st);

// Sending the file opened as `fd` (its last component with O_NOFOLLOW) from `path`.
enum class SendRoad { Automatic, ByHand };
CustodyVerdict judge_sending(std::string_view path, int fd, SendRoad road, const SaveFolders& folders);
CustodyVerdict judge_sending(std::string_view path, int fd, SendRoad road);

// Archiving the history's `path` into a backup with one root per save folder: a
// regular file (not through a link) really below one of `save_folders`, written by
// the app itself, outside the data directory and not the archive being written.
// Gives the save folder's position and the file's real place, or why it stays out
// ("not_found", "not_a_file", "link", "outside_save_folders", "not_own_capture",
// "in_data_folder", "archive_itself": the backup answer's words).
struct CaptureArchiveContext {
  std::vector<std::filesystem::path> save_folders;
  std::optional<std::filesystem::path> data_dir;     // nothing inside it is archived
  std::optional<std::filesystem::path> destination;  // the archive being written
};
struct ArchiveVerdict {
  std::optional<std::size_t> save_folder;
  std::filesystem::path real_path;
  // The file judged: the archive takes only this file, should another take its name.
  dev_t device = 0;
  ino_t inode = 0;
  std::string reason;
};
ArchiveVerdict judge_archiving(const std::filesystem::path& path, const CaptureArchiveContext& context);

// Placing an archive's capture at `relative` (a '/'-separated name below the
// import's own folder, which never replaces a file).
CustodyVerdict judge_placing(std::string_view relative);

}  // namespace pixtrove
