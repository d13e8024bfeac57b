#pragma once
// The two roads that replace the settings and the capture history whole: restoring
// a backup and resetting to the first-run state. Both save through the stores'
// writer roads, announce the change and apply the new settings (shortcuts too).
#include <nlohmann/json_fwd.hpp>

#include <vector>

#include "core/result.h"
#include "state/state_types.h"

namespace pixtrove {

// backup_import_commit's answer ({ok:true} or the warnings still to confirm), or
// the rejection. Nothing changes unless every check passed.
Result<nlohmann::json> commit_backup_import(const nlohmann::json& payload);

// Default settings and an empty history, in memory and on disk; the capture files stay.
Result<nlohmann::json> reset_settings_and_history();

// Where the deletion guard of the library vets the entries an import brings in, so
// that a later removal never deletes a file outside the user's own folders because a
// backup named it. Until the guard is installed the entries pass unchanged.
void vet_imported_history_entries(std::vector<std::shared_ptr<const CaptureEntry>>& entries);

}  // namespace pixtrove
