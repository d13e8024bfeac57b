#pragma once
// settings.json: opening (with a one-time migration from an earlier location),
// loading over the defaults, and saving. Every writer of the file holds
// settings_save_lock from its change of the current record to the end of its save.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "core/result.h"
#include "model/app_settings.h"

namespace pixtrove {

struct AppState;

inline constexpr const char* kSettingsFileName = "settings.json";
// The largest settings file the reader accepts; no writer writes a larger one.
inline constexpr std::uint64_t kSettingsMaxFileBytes = 16ull << 20;
inline constexpr const char* kLegacySettingsFileName = "pixtrove-settings.json";

// Makes the writers of settings.json take turns. Take it before the current_settings
// lock, never while holding a settings cell.
std::mutex& settings_save_lock();

// What the set-up step calls with the full path of settings.json: the record to
// place in current_settings, or the error that stops the start.
Result<AppSettings> open_settings_store_blocking(const std::filesystem::path& path);
// The file when it exists; else the first legacy file, loaded and saved to `path`;
// else the defaults (nothing written).
Result<AppSettings> open_settings_store(const std::filesystem::path& path);

// The legacy files to look for, in order; folders that cannot be determined are
// left out.
std::vector<std::filesystem::path> legacy_settings_candidates();

// Reads one settings file over the defaults, normalises it and brings the proxy
// password to clear text. Writes nothing.
Result<AppSettings> load_settings_file(const std::filesystem::path& path);

// Writes the whole record to `path` (0600, missing folders created 0700) through a
// temporary file, with a non-empty proxy password protected by the user key kept
// beside it. Takes no lock: callers hold settings_save_lock.
Status save_settings(const std::filesystem::path& path, const AppSettings& settings);

// The writer's road in one call: under settings_save_lock, `change` edits a copy of
// the current record (its error leaves everything as it was), the copy replaces the
// current record and is saved to the path in settings_path. Gives the new record,
// "Settings path not initialized" when set-up has not stored the path, or the save's
// error (the new record then stays in memory).
Result<AppSettings> change_and_save_settings(AppState& state,
                                             const std::function<Status(AppSettings&)>& change);

}  // namespace pixtrove
