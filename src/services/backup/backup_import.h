#pragma once
// Reading a backup (the JSON document or the archive) and restoring it: every check
// first (document, merged settings, history, extract folder, the archive's
// directory), then the capture files through a staging folder, then the stores.
// Included only by the backup code and its command group.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "state/state_types.h"

namespace pixtrove {

class ZipArchiveReader;

inline constexpr std::uint64_t kBackupDocumentMaxBytes = 256ull << 20;
inline constexpr std::size_t kBackupDocumentMaxDepth = 256;
// More than this written at a higher ratio than kBombRatio stops an extraction.
inline constexpr std::uint64_t kBombBytes = 100ull << 20;
inline constexpr std::uint64_t kBombRatio = 200;

enum class BackupKind { Json, Zip };
// ".zip" in any letter case is an archive; everything else a JSON document.
BackupKind backup_kind_of(std::string_view path);

// "unsupported_backup_version" for a non-negative integer version other than 1.
Status check_backup_format_version(const nlohmann::json& document);
// At most one warning about the backup's screenshot save folder.
nlohmann::json collect_import_warnings(const nlohmann::json& document);
// The document's captureHistory by the history file's own rules.
Result<CaptureHistoryStore> parse_backup_capture_history(const nlohmann::json& value);

struct ReadBackup {
  BackupKind kind = BackupKind::Json;
  nlohmann::json document;
  bool has_captures = false;  // an archive whose manifest says so
};
Result<ReadBackup> read_backup(const std::filesystem::path& path);
// The analysis answer for the page.
nlohmann::json import_analysis(const std::filesystem::path& path, const ReadBackup& backup);

// The relative path an archive entry extracts to ("a/b.png"), or nothing when the
// entry is not a capture file or its name could leave the extract folder.
std::optional<std::string> capture_entry_target(std::string_view entry_name);

// The extract folder from the page's text: absolute, not the root, not a symbolic
// link, a folder or not there yet, and neither the data directory nor inside it.
Result<std::filesystem::path> check_extract_folder(std::string_view text,
                                                   const std::optional<std::filesystem::path>& data_dir);

struct PlannedCaptureFile {
  std::size_t entry = 0;  // position in the reader's entries
  std::string target;     // relative path inside the extract folder
};
struct ExtractionPlan {
  std::vector<PlannedCaptureFile> files;
  std::uint64_t total_bytes = 0;
};
// Checks the whole directory before anything is written: names (unsafe ones and
// links skipped), one target per file, methods, encryption, sizes.
Result<ExtractionPlan> plan_capture_extraction(const ZipArchiveReader& reader,
                                               const std::filesystem::path& folder,
                                               const std::optional<std::filesystem::path>& data_dir);
// Extracts into a staging folder inside `folder` (created when missing), checking
// free space, sizes, CRCs and the compression ratio, then moves the files into
// place without following any link. A failure before the move leaves nothing behind.
Status extract_capture_files(ZipArchiveReader& reader, const ExtractionPlan& plan, const std::filesystem::path& folder);

// The history of a ZIP import with its relative paths joined onto the extract
// folder; a path that would leave it is dropped.
CaptureHistoryStore anchor_history_paths(const CaptureHistoryStore& store, const std::filesystem::path& folder);

}  // namespace pixtrove
