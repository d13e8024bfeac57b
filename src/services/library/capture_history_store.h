#pragma once
// The capture history: every capture saved on this machine or downloaded from the
// cloud, newest first, kept in memory in AppState and written whole to
// capture-history.json after every change. The file is read once, at set-up.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "state/state_types.h"

namespace pixtrove {

struct AppState;

inline constexpr std::uint32_t kCaptureHistorySchemaVersion = 6;
inline constexpr std::size_t kCaptureHistoryCap = 500;
inline constexpr const char* kCaptureHistoryFileName = "capture-history.json";
// The largest history file the reader accepts (far above 500 entries with their
// thumbnails); no writer writes a larger one.
inline constexpr std::uint64_t kCaptureHistoryMaxFileBytes = 128ull << 20;

// Fields in file order; an absent optional field is distinct from an empty text.
struct CaptureEntry {
  std::string id;
  std::string path;
  std::string fileName;
  std::optional<std::string> checksumSha256;
  std::optional<std::uint64_t> sizeBytes;
  std::string createdAt;
  std::optional<std::string> captureKind;
  std::optional<std::string> source;
  std::optional<std::string> runtimeTier;
  std::string filetype;
  std::optional<std::string> cloudShareUrl;
  std::optional<std::string> cloudShortId;
  std::optional<std::string> cloudUploadedAt;
  std::optional<std::string> cloudDownloadShortId;
  std::optional<std::string> cloudDownloadMediaUrlHash;
  std::optional<bool> downloadedFromCloud;
  std::optional<std::string> thumbnailDataUrl;
  // Set on every entry an import brought: such an entry names a file of the
  // backup's making, never one the app wrote here.
  std::optional<bool> importedFromBackup;

  bool operator==(const CaptureEntry&) const = default;
};

// The file at `path`; else the first legacy file, loaded and saved to `path`; else an
// empty store (nothing written). A file that exists but cannot be loaded is an error:
// no legacy file and no empty store replaces it.
Result<CaptureHistoryStore> open_capture_history(const std::filesystem::path& path);
Result<CaptureHistoryStore> open_capture_history_blocking(const std::filesystem::path& path);
// The legacy files, in the order they are looked at.
std::vector<std::filesystem::path> legacy_capture_history_candidates();

// Reads the file (regular files only, size-capped, never blocking) and parses it;
// entries without a runtime tier get "prod".
Result<CaptureHistoryStore> load_capture_history(const std::filesystem::path& path);
// What a failed load of the file shows, so the user can be told which: damage (not
// JSON, not the history's shape, not a regular file), or a file over the size cap.
enum class HistoryDamage { Damaged, TooLarge };
// The damage of a failed load of the file, or none: any other failure (no access, an
// I/O error, no descriptor left) may pass and is no reason to set it aside.
std::optional<HistoryDamage> capture_history_damage(const std::filesystem::path& path, const AppError& error);
// The reading rules alone: "JSON error: <what> at line L column C" on any violation.
Result<CaptureHistoryStore> parse_capture_history(std::string_view text);

// The file's exact text: two-space indentation, fields in order, absent ones left out.
std::string render_capture_history(const CaptureHistoryStore& store);
// Drops thumbnails (a cache), the oldest entries' first, until the history's file
// fits `limit` bytes: how many were dropped, or an error naming the size when even
// without any it would not fit.
Result<std::size_t> fit_capture_history(CaptureHistoryStore& store, std::uint64_t limit = kCaptureHistoryMaxFileBytes);
// Writes the whole file atomically (0600), creating missing folders; a history larger
// than its reader accepts is refused and nothing is written. No ordering
// against other writers: use change_and_save_capture_history for that.
Status save_capture_history(const std::filesystem::path& path, const CaptureHistoryStore& store);

// The writers' road: `change` edits the store under the write lock of history_entries
// (it must not block), then the changed copy is saved to capture_history_path. Saves
// are serialised and an older copy never replaces a newer one on disk. The change
// stays in memory when the save fails. "History path not set" before set-up.
Status change_and_save_capture_history(AppState& state, const std::function<void(CaptureHistoryStore&)>& change);

// A new entry for a capture file: fresh UUID, the current time, "local", "prod".
CaptureEntry new_capture_entry(std::string path, std::string capture_kind);
// Replaces every entry of the same path (byte for byte) by `entry` at the front,
// keeps at most 500, saves, and announces "capture-history-updated" once saved. The
// save's error is returned (the entry stays in memory).
Status add_capture_entry(CaptureEntry entry);
void history_insert_front(std::vector<std::shared_ptr<const CaptureEntry>>& entries, CaptureEntry entry);
void history_truncate_to_cap(std::vector<std::shared_ptr<const CaptureEntry>>& entries);

// The current UTC time as the history writes it: "2026-01-02T03:04:05.123456700+00:00".
std::string history_time_now();

// The entry as a JSON object of the members the file would hold (keys sorted).
nlohmann::json capture_entry_to_json(const CaptureEntry& entry);
// A list of entries from an in-memory array, by the file's rules for entries.
Result<std::vector<CaptureEntry>> capture_entry_from_json(const nlohmann::json& value);
// 0 for "schemaVersion", 1 for "entries", 2 for any other key.
int capture_history_store_field_id(std::string_view key);

}  // namespace pixtrove
