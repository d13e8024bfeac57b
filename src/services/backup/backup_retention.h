#pragma once
// Retention of the data directory's "backups" and "logs" folders: the newest files
// by last-write time stay, as many as general.backupRetentionFileCount says (1 to
// 500), the older ones are deleted. Failures are silent.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace pixtrove {

std::uint32_t retention_keep_count(std::uint32_t configured);
// "pixtrove-backup-" + anything + ".json" or ".zip", case-sensitive.
bool counts_as_backup_copy(std::string_view name);
// ".log" in any letter case.
bool counts_as_log_file(std::string_view name);

// Prunes one folder that must be a real folder (never through a link); only the
// names that `counts` accepts are looked at, subfolders never. `always_keep` (a
// name in the folder, e.g. this run's log) stays whatever its time and takes one
// of the `keep` places.
void prune_folder(const std::filesystem::path& folder, bool (*counts)(std::string_view), std::uint32_t keep,
                  std::string_view always_keep = {});

// By the current settings' general section; the settings hook and each automatic copy run it.
void prune_backups_and_logs();

}  // namespace pixtrove
