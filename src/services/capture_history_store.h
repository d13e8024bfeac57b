#pragma once
// Opening the capture history at start-up. The capture-history subsystem owns the
// entries, their format and the migration; start-up only needs a store that
// opens, or an error that stops the start.
#include <filesystem>

#include "core/result.h"
#include "state/state_types.h"

namespace pixtrove {

// Missing file: an empty store. A file that cannot be read or is not a JSON
// object: an error.
Result<CaptureHistoryStore> open_capture_history(const std::filesystem::path& path);

}  // namespace pixtrove
