#pragma once
// Reading a backup (the JSON document or the archive) and restoring it: every check
// first (document, merged settings, history, extract folder, the archive's
// directory), then the capture files through a staging folder, then the stores.
// Included only by the backup code and its command group.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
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
// How many of a file's first bytes tell its kind: a document of ours starts at its
// first byte, so a longer run of white space before it is no backup.
inline constexpr std::size_t kBackupKindBytes = 4096;
// The kind by the first bytes, whatever the file's name (a saved name may end in
// ".2026", a renamed one in nothing): an archive starts with a ZIP signature (a
// local file header, or the end record of an empty archive), a document with "{"
// after white space and an optional UTF-8 byte order mark. Nothing for anything
// else: a picture, a text, an empty file.
std::optional<BackupKind> backup_kind_of(std::string_view first_bytes);

// The error code of a file that is no backup of ours: of neither kind, an archive
// without the backup's document, or a document that is no object or holds neither
// the settings nor the history.
inline constexpr const char* kNotABackup = "not_a_backup";
// The error code of a file that opens as a backup of ours but cannot be read: a
// document or archive cut short or damaged, or one of a later format.
inline constexpr const char* kUnreadableBackup = "unreadable_backup";
// The analysis' or commit's answer for a backup that could not be read: either code
// as {ok:false, error}, which the page says in its own words (never a parser's);
// any other error (the file itself could not be read) stays one.
Result<nlohmann::json> answer_for_unread_backup(const AppError& error);

// "unsupported_backup_version" for a non-negative integer version other than 1.
Status check_backup_format_version(const nlohmann::json& document);
// At most one warning about the backup's screenshot save folder.
nlohmann::json collect_import_warnings(const nlohmann::json& document);
// The document's captureHistory by the history file's own rules, every entry marked
// as one an import brought (so no start takes its file for one the app wrote).
Result<CaptureHistoryStore> parse_backup_capture_history(const nlohmann::json& value);

// The name of the open dialog's filter for backups in the language of `bundle`
// ("Sicherung"), English when it has none: the dialog around it speaks that language.
std::string backup_filter_name(const nlohmann::json& bundle);

struct ReadBackup {
  BackupKind kind = BackupKind::Json;
  nlohmann::json document;
  bool has_captures = false;  // an archive whose manifest says so
};
// The backup by its kind; fails with kNotABackup or kUnreadableBackup, or with the
// error of a file that could not be read at all.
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
  std::string target;     // relative path inside the import's own folder
};
struct ExtractionPlan {
  std::vector<PlannedCaptureFile> files;
  std::uint64_t total_bytes = 0;
};
// The relative paths (lexically normal) that the backup's history names: only these
// files are placed, so every placed capture is listed.
std::set<std::string> history_relative_paths(const CaptureHistoryStore& history);
// Checks the whole directory before anything is written: only files the history
// names, with a capture's ending and no hidden component, are planned (others, and
// links, are skipped); one target per file; methods, encryption, sizes.
Result<ExtractionPlan> plan_capture_extraction(const ZipArchiveReader& reader, const std::set<std::string>& named);

// Makes the staging folder (a new folder, `staging`, inside the extract folder,
// which is created when missing) and extracts the planned files into its
// "captures" folder, checking free space, sizes, CRCs, the compression ratio and
// each file's content (a file that is no image or video of the app's types is left
// out). Gives the targets staged. On failure the staging folder is removed.
Result<std::vector<std::string>> stage_capture_files(ZipArchiveReader& reader, const ExtractionPlan& plan,
                                                     const std::filesystem::path& staging);
// The folder inside the staging folder that becomes the import's own folder.
inline constexpr const char* kStagedCapturesFolder = "captures";

// The history of a ZIP import with its relative paths joined onto the import's
// folder; a path that would leave it is dropped.
CaptureHistoryStore anchor_history_paths(const CaptureHistoryStore& store, const std::filesystem::path& folder);

}  // namespace pixtrove
