#pragma once
// The user data directory: every store, cache and log lives in it. Asked afresh
// by every caller; nothing keeps the answer and nothing is created here.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"

namespace pixtrove {

inline constexpr const char* kDataFolderName = "pixtrove-app-client";
inline constexpr const char* kDataDirOverrideFile = "data-directory.txt";

// data-directory.txt beside the executable wins; then the system-wide rule for an
// install under a shared program folder; then $XDG_CONFIG_HOME/pixtrove-app-client.
Result<std::filesystem::path> resolve_data_dir();
// True when the executable lies under a system-wide program folder (/usr/..., or
// any /opt/ folder), where the program cannot write beside itself.
bool is_under_program_files();

// What the rule reads from the running process, so it can be tried with any inputs.
struct DataDirSources {
  std::optional<std::filesystem::path> executable;  // absolute; none when unknown
  std::function<std::optional<std::string>(const char* name)> env;
  // The bytes of a file; none when missing or unreadable.
  std::function<std::optional<std::string>(const std::filesystem::path&)> read_file;
};
Result<std::filesystem::path> resolve_data_dir(const DataDirSources& sources);
bool is_under_program_files(const std::optional<std::filesystem::path>& executable);
// The real reader of the override file: only a regular file of at most 64 KiB counts.
std::optional<std::string> read_data_dir_override(const std::filesystem::path& path);

// Creates the folder with mode 0700 (missing parents too) before a store writes.
Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace pixtrove
