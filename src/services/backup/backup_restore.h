#pragma once
// The two roads that replace the settings and the capture history whole: restoring
// a backup and resetting to the first-run state. Both save through the stores'
// writer roads, announce the change and apply the new settings (shortcuts too).
#include <nlohmann/json_fwd.hpp>

#include <vector>

#include "core/result.h"
#include "state/state_types.h"

namespace pixtrove {

// The error code of a backup that was read but could not be restored; nothing was
// changed, and the answer's detail says why.
inline constexpr const char* kRestoreFailed = "restore_failed";

// backup_import_commit's answer ({ok:true}, the warnings still to confirm, or a
// refusal's code such as "not_a_backup" or kRestoreFailed), or the rejection of a
// payload without a path or a file that could not be read at all. Nothing changes
// unless every check passed; the change itself is committed whole (import_commit.h).
Result<nlohmann::json> commit_backup_import(const nlohmann::json& payload);

// Default settings and an empty history, in memory and on disk; the capture files stay.
Result<nlohmann::json> reset_settings_and_history();

}  // namespace pixtrove
