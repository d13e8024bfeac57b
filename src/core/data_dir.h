#pragma once
// The user data directory: every store, cache and log lives in it. Asked afresh
// by every caller; nothing keeps the answer and nothing is created here.
#include <filesystem>

#include "core/result.h"

namespace pixtrove {

inline constexpr const char* kDataFolderName = "pixtrove-app-client";

// data-directory.txt beside the executable wins; then the system-wide rule for an
// install under a shared program folder; then $XDG_CONFIG_HOME/pixtrove-app-client.
Result<std::filesystem::path> resolve_data_dir();
bool is_under_program_files();

// Creates the folder with mode 0700 (missing parents too) before a store writes.
Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace pixtrove
