#pragma once
// The exports: the backup (JSON document, or an archive with the history's capture
// files) and the diagnostics archive of the log folder. The caller's dialog picks
// the destination; every file is written under a temporary name and renamed, so a
// failure keeps an earlier file at that path.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace pixtrove {

// A native save dialog: the default file name, one filter (name and extension);
// nothing when dismissed.
struct SaveDialogRequest {
  std::string default_name;
  std::string filter_name;
  std::string extension;
};
using SaveDialog = std::function<std::optional<std::filesystem::path>(const SaveDialogRequest&)>;

// Where an export may be written, whatever the dialog or page answered: a full path
// outside the data directory (its stores are never overwritten), not a link, and a
// regular file when something is there already.
Status check_export_target(const std::filesystem::path& target);

// backup_export's answer ({ok, path} or {ok:false, error}) or its rejection.
Result<nlohmann::json> export_backup(const nlohmann::json& opts, const SaveDialog& dialog);

// With automatic clean-up on, a copy of the export in the data directory's
// "backups" folder under a dated name with the ending of the format written (".zip"
// or ".json", whatever the export's own name ends in: the retention counts copies
// by their ending), then the retention. Never fails.
void copy_export_to_backups_folder(const std::filesystem::path& exported, std::string_view extension);

// diagnostics_export_logs' answer ({ok, path} or {ok:false, cancelled:true}) or its rejection.
Result<nlohmann::json> export_diagnostics(const SaveDialog& dialog);

}  // namespace pixtrove
