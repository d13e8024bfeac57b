/*
 * Turns a snapshot of the settings and the history into a file at the place the caller's dialog
 * names. export_backup takes the snapshot and builds the document, then export_zip or export_json
 * asks for the destination, has check_export_target judge it and writes. The diagnostics export
 * goes through the same dialog and check but collects log files instead. After a backup is
 * written, a second copy may go into the data directory; its outcome does not change the answer.
 * Expected outcomes such as a dismissed dialog come back as answers with ok false, other failures
 * as errors.
 */
#include "services/backup/backup_export.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <chrono>
#include <set>

#include "build_info.h"
#include "core/data_dir.h"
#include "core/logging.h"
#include "core/text.h"
#include "core/utc_time.h"
#include "core/utf8.h"
#include "platform/atomic_file.h"
#include "services/backup/backup_document.h"
#include "services/backup/backup_retention.h"
#include "services/backup/backup_zip_writer.h"
#include "services/capture/capture_naming.h"
#include "services/library/capture_deletion.h"
#include "state/app_state.h"

namespace pixtrove {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kTarget = "pixtrove_client_lib::services::backup";

// The folder and its real place (a link on the way may lead into it).
bool lies_in(const fs::path& path, const fs::path& folder) {
  // Both comparisons are needed: the lexical one still answers when a path cannot be resolved, the
  // resolved one sees through links. weakly_canonical accepts a path whose tail does not exist
  // yet, as a new export file's does, and gives an empty path on failure, which is then left out
  // of the comparison.
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(path, ec);
  const fs::path real_folder = fs::weakly_canonical(folder, ec);
  return path_within(path, folder) || (!real.empty() && !real_folder.empty() && path_within(real, real_folder));
}

// Without any archived capture, the screenshots' save folder is the root.
bool has_fallback_root(const std::string& save_folder) {
  const std::string t = trimmed(save_folder);
  std::error_code ec;
  return !t.empty() && fs::path(t).is_absolute() && fs::is_directory(t, ec);
}

// For outcomes the page handles itself; a failed write or a refused target is returned as an
// AppError instead.
json failure(const char* error) { return json{{"error", error}, {"ok", false}}; }
json saved(const fs::path& path) { return json{{"ok", true}, {"path", path_to_text(path)}}; }

// The captures that stayed out: planned so, or refused by the writer when added.
Result<std::vector<LeftOutCapture>> write_backup_zip(const fs::path& destination, const json& document,
                                                     const BackupCapturePlan& plan) {
  auto writer = ZipArchiveWriter::create(destination);
  if (!writer) return writer.error();
  if (auto added = writer->add_bytes(kBackupManifestEntry, backup_json_text(build_backup_manifest(plan.roots))); !added) {
    return added.error();
  }
  // Only the planned captures become relative: one the archive lacks keeps its place.
  std::set<std::string> planned;
  // The names must be complete before the document is written, because relativize_history_paths
  // decides by this set which paths change. With "/p/2026-03-01/a.png" planned under the root
  // "/p", the document says "2026-03-01/a.png"; an unplanned neighbour stays absolute.
  for (const auto& file : plan.files) planned.insert(file.path.native());
  const json relative = relativize_history_paths(document, plan.roots, &planned);
  if (auto added = writer->add_bytes(kBackupDocumentEntry, backup_json_text(relative)); !added) return added.error();
  std::vector<LeftOutCapture> left_out = plan.left_out;
  for (const auto& file : plan.files) {
    // One capture that cannot be added does not end the export: it joins the list of those left
    // out and the loop goes on. The manifest and the document above are different, since an
    // archive without either cannot be imported.
    if (auto added = writer->add_file(file.entry_name, file.path, file.judged); !added) {
      log::warn(kTarget, "Capture left out of the backup: {}", added.error().message());
      left_out.push_back({path_to_text(file.path), "unreadable"});
    }
  }
  if (auto finished = writer->finish(); !finished) return finished.error();
  return left_out;
}

// Success only when every capture the history names is in the archive; else the
// archive is kept and the answer lists what stayed out and why.
json zip_answer(const fs::path& path, const std::vector<LeftOutCapture>& left_out) {
  json answer = saved(path);
  answer["leftOut"] = left_out_to_json(left_out);
  // The path set by saved() stays in the answer, so a partial archive can still be shown to the
  // user.
  if (!left_out.empty()) {
    answer["ok"] = false;
    answer["error"] = "partial_backup";
  }
  return answer;
}

Result<json> export_zip(const json& document, const std::string& base, const SaveDialog& dialog) {
  const auto capture = app_state().current_settings.read([](const AppSettings& s) { return s.capture; });
  auto save_folder = effective_save_folder(save_folder_rule(capture));
  if (!save_folder) return save_folder.error();
  CaptureArchiveContext context{current_capture_save_folders(), std::nullopt, std::nullopt};
  if (auto dir = resolve_data_dir()) context.data_dir = *dir;
  // Planned before the dialog for the answer without a root, again after it with
  // the chosen file, which is never archived into itself.
  if (plan_backup_captures(document, context).roots.empty() && !has_fallback_root(*save_folder)) {
    return failure("no_capture_root");
  }
  const auto chosen = dialog({base + ".zip", "ZIP", "zip"});
  if (!chosen) return failure("cancelled");
  if (auto fit = check_export_target(*chosen); !fit) return fit.error();
  // From here the plan can differ from the first one: if the user picks the file of an existing
  // capture as the destination, that capture is no longer planned.
  context.destination = *chosen;
  BackupCapturePlan plan = plan_backup_captures(document, context);
  // The manifest takes its capture root from the first element, so the list must not be empty
  // here. The entry folder is empty, as for any first root.
  if (plan.roots.empty()) plan.roots.push_back({fs::path(trimmed(*save_folder)).lexically_normal(), {}});
  // Sent after the dialog and the target check, so a cancelled or refused export starts no
  // progress display.
  emit_backup_progress("export", "zip", false, true);
  auto written = write_backup_zip(*chosen, document, plan);
  if (!written) return written.error();
  emit_backup_progress("export", "zip", true, false);
  copy_export_to_backups_folder(*chosen, ".zip");
  return zip_answer(*chosen, *written);
}

Result<json> export_json(const json& document, const std::string& base, const SaveDialog& dialog) {
  const auto chosen = dialog({base + ".json", "JSON", "json"});
  if (!chosen) return failure("cancelled");
  if (auto fit = check_export_target(*chosen); !fit) return fit.error();
  emit_backup_progress("export", "json", false, true);
  // The JSON form carries no capture files, so its history paths are written as they are in the
  // history, without being made relative. backup_json_text ends at the closing brace; the line end
  // is added here.
  if (auto written = platform::write_file_atomically(*chosen, backup_json_text(document) + "\n"); !written) {
    return written.error();
  }
  emit_backup_progress("export", "json", true, false);
  copy_export_to_backups_folder(*chosen, ".json");
  return saved(*chosen);
}

// A copy under a temporary name beside the target, renamed when complete.
Status copy_file_atomically(const fs::path& from, const fs::path& to) {
  // The temporary file has to be in the target's own folder: a rename works within one file system
  // only. The random part keeps two copies running at once from sharing a name.
  const fs::path temporary = to.parent_path() / ("." + to.filename().string() + "." + random_uuid_v4());
  std::error_code ec;
  if (!fs::copy_file(from, temporary, ec)) return AppError::io(ec.message());
  // On Linux this replaces a file of the same name in one step, so a reader sees the earlier copy
  // or the complete new one.
  fs::rename(temporary, to, ec);
  if (ec) {
    fs::remove(temporary, ec);
    return AppError::io(ec.message());
  }
  return Status::success();
}

}  // namespace

Status check_export_target(const fs::path& target) {
  // A path ending in a slash, such as "/home/u/", has no file name and is refused here.
  if (!target.is_absolute() || !target.has_filename()) return AppError::invalid_argument("the export needs a full file path");
  if (const auto dir = resolve_data_dir(); dir && lies_in(target, *dir)) {
    return AppError::invalid_argument("an export is never written into the app's data folder");
  }
  // lstat looks at the link itself, where stat would report the file behind it. A path with
  // nothing there yet makes lstat fail and passes.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return AppError::invalid_argument("the export target is a symbolic link");
    if (!S_ISREG(st.st_mode)) return AppError::invalid_argument("the export target exists and is not a regular file");
  }
  return Status::success();
}

Result<json> export_backup(const json& opts, const SaveDialog& dialog) {
  const BackupExportFlags flags = read_backup_export_flags(opts);
  if (!flags.include_settings && !flags.include_history) return failure("nothing_selected");
  AppState& state = app_state();
  std::optional<AppSettings> settings;
  std::optional<CaptureHistoryStore> history;
  // Settings and history are copied before the dialog opens, so changes made while it is open do
  // not reach the document, and no read of the settings lasts as long as the user takes to choose.
  if (flags.include_settings) settings = state.current_settings.read([](const AppSettings& s) { return clone_app_settings(s); });
  if (flags.include_history) history = state.history_entries.get();
  // One time serves both the document and the default file name, so the two agree even when an
  // export runs across midnight.
  const auto now = std::chrono::system_clock::now();
  const json document = build_backup_document(settings ? &*settings : nullptr, history ? &*history : nullptr, now);
  const std::string base = backup_base_name(now);
  return flags.zip ? export_zip(document, base, dialog) : export_json(document, base, dialog);
}

void copy_export_to_backups_folder(const fs::path& exported, std::string_view extension) {
  const bool enabled = app_state().current_settings.read([](const AppSettings& s) { return s.general.backupAutoCleanup; });
  if (!enabled) return;
  const auto dir = resolve_data_dir();
  if (!dir) return;
  const fs::path folder = *dir / "backups";
  if (!ensure_private_dir(folder)) return;
  const fs::path copy = folder / backup_copy_name(std::chrono::system_clock::now(), extension);
  // A failed copy is just logged, since the export itself is already in place; the retention below
  // runs either way.
  if (auto copied = copy_file_atomically(exported, copy); !copied) {
    log::debug(kTarget, "Backup copy failed: {}", copied.error().message());
  }
  prune_backups_and_logs();
}

Result<json> export_diagnostics(const SaveDialog& dialog) {
  const auto dir = resolve_data_dir();
  if (!dir) return AppError::other("No data dir");
  // The filter is named by its format alone, as the backup's are: the dialog around
  // it speaks the interface language.
  const auto chosen = dialog({"", "ZIP", "zip"});
  // Here a dismissed dialog is told by a cancelled member, not by the error text that the backup
  // exports use.
  if (!chosen) return json{{"cancelled", true}, {"ok", false}};
  if (auto fit = check_export_target(*chosen); !fit) return fit.error();
  auto writer = ZipArchiveWriter::create(*chosen);
  if (!writer) return writer.error();
  // Only regular files directly in the folder; the folder itself must not be a link.
  const fs::path logs = *dir / "logs";
  struct stat folder {};
  if (::lstat(logs.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode)) {
    std::error_code ec;
    // The error_code forms keep the walk from throwing. An error while reading the folder ends the
    // loop, and the archive goes on with the logs added so far.
    for (fs::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat st {};
      // lstat again, so a link among the logs is skipped and not followed to a file elsewhere.
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (auto added = writer->add_file(utf8_lossy(it->path().filename().string()), it->path()); !added) {
        log::debug(kTarget, "Log file left out: {}", added.error().message());
      }
    }
  }
  const json info = {{"appVersion", PIXTROVE_VERSION},
                     {"arch", "x86_64"},
                     {"exportedAt", rfc3339_utc(std::chrono::system_clock::now())},
                     {"os", "linux"}};
  // Like a log file, this entry may be lost without failing the export; a failure in finish()
  // below does fail it.
  if (auto added = writer->add_bytes("system-info.json", backup_json_text(info)); !added) {
    log::debug(kTarget, "system-info.json left out: {}", added.error().message());
  }
  if (auto finished = writer->finish(); !finished) return finished.error();
  return saved(*chosen);
}

}  // namespace pixtrove
