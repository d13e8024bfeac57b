#pragma once
// The save folders whose value came only from an imported backup's settings. Such a
// folder is still where the app saves, but a backup is outside input: its settings
// alone never make the user's files in that folder the user's captures. The fact is
// kept in the data directory until the user sets that folder in Settings.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/app_settings.h"

namespace pixtrove {

inline constexpr const char* kBackupSetFoldersFileName = "backup-set-folders.json";

// The record's file, set at set-up; without one the record lives for this run only.
// Setting it drops what was read from an earlier file.
void set_backup_set_folders_file(std::optional<std::filesystem::path> file);

// What the record held, to be put back.
struct BackupSetFoldersRecord {
  std::map<std::string, std::string, std::less<>> set;  // section -> the value the backup set
};

// An import applies `after` over `before`: every custom save folder that the backup
// changes to a value of its own is recorded as set by the backup. Noted before the
// settings are saved, so no kill leaves them saved without the note; until they land,
// the note matches no folder. Gives the record as it was before.
BackupSetFoldersRecord note_folders_set_by_backup(const AppSettings& before, const AppSettings& after);
// The settings noted for could not be saved: the earlier record speaks for the ones
// kept (a note of theirs that the import's replaced included).
void put_back_folders_set_by_backup(BackupSetFoldersRecord earlier);

// A settings change names `value` as the custom folder of this section ("capture",
// "video", "videoEvidence"). The pages send the whole form on every change, so the
// folder counts as the user's choice once it is another value than the backup's, or
// the folder the user picked in the folder dialog (`picked`).
void note_folder_set_in_settings(std::string_view section, std::string_view value, bool picked);

// The custom folders of `settings` that still hold the value a backup set.
std::vector<std::filesystem::path> folders_set_by_backup(const AppSettings& settings);

}  // namespace pixtrove
