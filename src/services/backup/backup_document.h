#pragma once
// The backup document and the archive's manifest: what an export writes, built from
// copies of the settings and the capture history; the capture roots that archive
// entries and history paths are made relative to; the names of exported files.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/app_settings.h"
#include "services/backup/backup_zip_writer.h"
#include "services/library/capture_custody.h"
#include "state/state_types.h"

namespace pixtrove {

inline constexpr const char* kBackupManifestEntry = "pixtrove-backup-manifest.json";
inline constexpr const char* kBackupDocumentEntry = "pixtrove-backup.json";
inline constexpr const char* kBackupCapturesPrefix = "captures/";
inline constexpr const char* kBackupCopyPrefix = "pixtrove-backup-";

struct BackupExportFlags {
  bool include_settings = true;
  bool include_history = true;
  bool zip = false;  // only with the history: the archive carries the history's files
};
// Anything but an object, and any member that is not a boolean, keeps the default.
BackupExportFlags read_backup_export_flags(const nlohmann::json& opts);

// The document with its keys in byte order at every level; the proxy password is
// never part of it. A missing part is null.
nlohmann::json build_backup_document(const AppSettings* settings, const CaptureHistoryStore* history,
                                     std::chrono::system_clock::time_point now);
// The first root as `captureRootAtExport`; every root with its entry folder in
// `captureRoots`.
struct BackupRoot;
nlohmann::json build_backup_manifest(const std::vector<BackupRoot>& roots);

// "backup-progress": an opening event (ratio null, indeterminate) or a closing one
// (ratio 1.0); a failure to send is ignored.
void emit_backup_progress(std::string_view operation, std::string_view phase, bool closes, bool opens);

// Two-space indentation, no line end after the closing brace; bytes that are not
// UTF-8 (Linux file names) become replacement characters.
std::string backup_json_text(const nlohmann::json& value);

// "pixtrove-backup-2026-03-01", the default name of an export without its extension.
std::string backup_base_name(std::chrono::system_clock::time_point now);
// The automatic copy's name, with the exported file's own extension (".json" or ".zip").
std::string backup_copy_name(std::chrono::system_clock::time_point now, std::string_view extension);

// Whether `path` equals `base` or lies below it, comparing whole components of the
// lexically normal forms ("/a/bc" is not below "/a/b").
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base);
// Where a path below `root` really lies, when no link below the root leads it
// elsewhere (links above the root, such as a home folder on another disk, count not).
std::optional<std::filesystem::path> real_below(const std::filesystem::path& path, const std::filesystem::path& root);

// An archive's capture files lie under one root per save folder that holds any (a
// save folder inside another counts as part of it). The first root's files are entered as
// "captures/<relative path>"; every further root's under a folder of its own,
// "captures/<entry_folder>/<relative path>", so any reader that joins the archive's
// relative paths onto one folder finds every file where the history says.
struct BackupRoot {
  std::filesystem::path path;
  std::string entry_folder;  // empty for the first root
};

// A copy whose history paths below a root are relative to it ("2026-03-01/a.png", with
// the root's entry folder in front for a further root; the empty text for the first
// root itself); paths outside every root stay absolute. With `archived`, only the
// paths it holds (trimmed, lexically normal) are made relative: a capture the archive
// lacks keeps the place where it is.
nlohmann::json relativize_history_paths(const nlohmann::json& document, const std::vector<BackupRoot>& roots,
                                        const std::set<std::string>* archived = nullptr);

struct BackupCaptureFile {
  std::filesystem::path path;
  std::string entry_name;
  ZipArchiveWriter::JudgedFile judged;  // where it was found to lie and which file: the archive checks both again
};
// A history path that the archive does not hold, and why ("not_found", "not_a_file",
// "link", "outside_save_folders", "not_own_capture", "in_data_folder",
// "archive_itself", "unreadable").
struct LeftOutCapture {
  std::string path;
  std::string reason;
};
// Every capture the history names, once each: the roots, the files with their entry
// names, and what stays out with its reason.
struct BackupCapturePlan {
  std::vector<BackupRoot> roots;
  std::vector<BackupCaptureFile> files;
  std::vector<LeftOutCapture> left_out;
};
BackupCapturePlan plan_backup_captures(const nlohmann::json& document, const CaptureArchiveContext& context);

// The answer's list of what was left out, in the history's order.
nlohmann::json left_out_to_json(const std::vector<LeftOutCapture>& left_out);

}  // namespace pixtrove
