#include "services/backup/backup_restore.h"

#include <nlohmann/json.hpp>

#include "core/data_dir.h"
#include "core/events.h"
#include "core/json_merge.h"
#include "core/logging.h"
#include "core/owned_temporaries.h"
#include "core/random_id.h"
#include "core/test_kill_point.h"
#include "core/text.h"
#include "core/utf8.h"
#include "services/backup/backup_document.h"
#include "services/backup/backup_import.h"
#include "services/backup/backup_zip_reader.h"
#include "services/backup/import_commit.h"
#include "services/library/capture_history_store.h"
#include "services/settings/settings_json.h"
#include "services/settings/settings_side_effects.h"
#include "services/settings/settings_store.h"
#include "services/settings/shortcut_service.h"
#include "state/app_state.h"

namespace pixtrove {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kTarget = "pixtrove_client_lib::services::backup";

struct CommitPayload {
  std::string path;
  bool acknowledged = false;
  std::string folder;  // trimmed; empty when not given
};

std::string trimmed_text_of(const json& payload, const char* key) {
  const auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? trimmed(it->get<std::string>()) : std::string();
}

CommitPayload read_payload(const json& payload) {
  CommitPayload out;
  if (!payload.is_object()) return out;
  out.path = payload.contains("filePath") ? trimmed_text_of(payload, "filePath") : trimmed_text_of(payload, "path");
  const auto ack = payload.find("acknowledgedWarnings");
  out.acknowledged = ack != payload.end() && ack->is_boolean() && ack->get<bool>();
  out.folder = trimmed_text_of(payload, "capturesExtractFolder");
  return out;
}

bool has_object(const json& document, const char* key) {
  if (!document.is_object()) return false;
  const auto it = document.find(key);
  return it != document.end() && it->is_object();
}

// The history replaced whole, saved when set-up gave it a file.
Status replace_history(AppState& state, CaptureHistoryStore store) {
  if (!state.capture_history_path.get()) {
    state.history_entries.set(std::move(store));
    return Status::success();
  }
  return change_and_save_capture_history(state, [&](CaptureHistoryStore& current) { current = std::move(store); });
}

// What follows every settings save: shortcuts and side effects by the new record.
void apply_new_settings() {
  reregister_shortcuts();
  apply_settings_side_effects();
}

// The captures of an archive, checked whole before anything is written.
struct CaptureRestore {
  fs::path folder;
  std::optional<ZipArchiveReader> reader;
  ExtractionPlan plan;
};

Result<CaptureRestore> prepare_capture_restore(const fs::path& archive, const std::string& folder_text,
                                               const std::optional<fs::path>& data_dir,
                                               const std::optional<CaptureHistoryStore>& history) {
  if (folder_text.empty()) return AppError::other("captures_extract_folder_required");
  auto folder = check_extract_folder(folder_text, data_dir);
  if (!folder) return folder.error();
  auto reader = ZipArchiveReader::open(archive);
  if (!reader) return reader.error();
  auto plan = plan_capture_extraction(*reader, history ? history_relative_paths(*history) : std::set<std::string>{});
  if (!plan) return plan.error();
  CaptureRestore restore{*folder, std::move(*reader), std::move(*plan)};
  return restore;
}

// Where the stores live: beside the settings once set-up has run.
std::optional<fs::path> stores_folder() {
  if (const auto settings = app_state().settings_path.get()) return settings->parent_path();
  auto dir = resolve_data_dir();
  return dir ? std::optional<fs::path>(*dir) : std::nullopt;
}

// The captures extracted into a staging folder of this process inside the extract
// folder, which the journal names first.
Result<ImportChange> stage_captures(CaptureRestore& captures, const fs::path& data_dir) {
  ImportChange change;
  change.staging = captures.folder / (owned_name_prefix(OwnedKind::ImportStaging) + random_uuid_v4());
  if (auto begun = begin_import_staging(data_dir, *change.staging); !begun) return begun.error();
  kill_point("import-journal");
  auto staged = stage_capture_files(*captures.reader, captures.plan, *change.staging);
  if (!staged) {
    abandon_import_staging(data_dir, *change.staging);
    return staged.error();
  }
  change.files = std::move(*staged);
  kill_point("import-staged");
  return change;
}

json pending_answer(const std::string& detail) {
  return {{"detail", detail}, {"error", "completes_at_next_start"}, {"ok", false}};
}

json too_large(const char* store, std::uint64_t size, std::uint64_t limit) {
  return {{"error", "store_too_large"}, {"limitBytes", limit}, {"ok", false}, {"sizeBytes", size}, {"store", store}};
}

// The stores an import writes stay within what their readers accept at the next
// start: the history sheds thumbnails (a cache) first; what still does not fit is
// refused before anything changes. `growth` is what anchoring adds to each path.
std::optional<json> refusal_beyond_store_bounds(const std::optional<AppSettings>& settings,
                                                std::optional<CaptureHistoryStore>& history, std::uint64_t growth,
                                                std::size_t& trimmed) {
  if (settings) {
    auto text = settings_to_file_text(*settings);
    if (!text) return std::nullopt;  // the save reports it
    // With captures the import's folder becomes the custom save path.
    if (text->size() + growth > kSettingsMaxFileBytes) {
      return too_large("settings", text->size() + growth, kSettingsMaxFileBytes);
    }
  }
  if (!history) return std::nullopt;
  const std::uint64_t grown = growth * history->entries.size();
  const std::uint64_t limit = kCaptureHistoryMaxFileBytes - std::min(grown, kCaptureHistoryMaxFileBytes);
  auto fitted = fit_capture_history(*history, limit);
  if (!fitted) return too_large("history", render_capture_history(*history).size() + grown, kCaptureHistoryMaxFileBytes);
  trimmed = *fitted;
  return std::nullopt;
}

// Restores a backup that was read. A failure changes nothing: everything is checked
// first, and the change is committed whole (or completed at the next start).
Result<json> restore_backup(const fs::path& path, const CommitPayload& request, const ReadBackup& backup) {
  const json& document = backup.document;
  json warnings = collect_import_warnings(document);
  if (!warnings.empty() && !request.acknowledged) {
    return json{{"error", "warnings_pending"}, {"ok", false}, {"warnings", std::move(warnings)}};
  }

  AppState& state = app_state();
  std::optional<AppSettings> restored;
  if (has_object(document, "settings") && state.settings_path.get()) {
    // Keys the backup lacks take their defaults, not the current values.
    json tree = settings_to_value(app_settings_default());
    merge_json_value(tree, document["settings"]);
    auto merged = settings_from_value(tree);
    if (!merged) return merged.error();
    restored = std::move(*merged);
  }
  std::optional<CaptureHistoryStore> history;
  if (has_object(document, "captureHistory")) {
    auto parsed = parse_backup_capture_history(document["captureHistory"]);
    if (!parsed) return parsed.error();
    history = std::move(*parsed);
  }
  const auto data_dir = stores_folder();
  if (!data_dir) return AppError::other("No data dir");
  // An import that waits for the next start owns the journal and its staged stores:
  // a second one would overwrite them and leave a start to finish neither whole.
  if (std::error_code ec; fs::exists(fs::symlink_status(*data_dir / kImportJournalName, ec))) {
    return pending_answer("an earlier import is completed at the next start");
  }
  std::optional<CaptureRestore> captures;
  if (backup.kind == BackupKind::Zip && backup.has_captures) {
    auto prepared = prepare_capture_restore(path, request.folder, data_dir, history);
    if (!prepared) return prepared.error();
    captures = std::move(*prepared);
  }
  std::size_t trimmed = 0;
  // An anchored path gains the import folder's name ("Pixtrove import <date> (n)/").
  const std::uint64_t growth = captures ? path_to_text(captures->folder).size() + 48 : 0;
  if (auto refused = refusal_beyond_store_bounds(restored, history, growth, trimmed)) return *refused;

  emit_backup_progress("import", "apply", false, true);
  ImportChange change;
  if (captures) {
    emit_backup_progress("import", "extract", false, true);
    auto staged = stage_captures(*captures, *data_dir);
    if (!staged) return staged.error();
    change = std::move(*staged);
    emit_backup_progress("import", "copy", true, false);
    // The import's folder becomes the screenshots' save folder.
    if (!restored) restored = state.current_settings.read([](const AppSettings& s) { return clone_app_settings(s); });
  }
  change.settings = std::move(restored);
  // The entries stay library entries: only the files placed here become the app's own.
  change.history = std::move(history);
  const bool history_changed = change.history.has_value();
  auto committed = commit_import(*data_dir, std::move(change));
  if (!committed) return committed.error();
  if (committed->pending) return pending_answer(committed->pending->message());
  if (history_changed) (void)emit_empty_event("capture-history-updated");
  emit_backup_progress("import", "apply", true, false);
  (void)emit_empty_event("settings-saved");
  apply_new_settings();
  if (trimmed > 0) return json{{"ok", true}, {"trimmedThumbnails", trimmed}};
  return json{{"ok", true}};
}

}  // namespace

Result<json> commit_backup_import(const json& payload) {
  const CommitPayload request = read_payload(payload);
  if (request.path.empty()) return AppError::invalid_argument("no_path");
  const fs::path path(request.path);
  auto backup = read_backup(path);
  if (!backup) return answer_for_unread_backup(backup.error());
  auto restored = restore_backup(path, request, *backup);
  if (restored) return restored;
  log::warn(kTarget, "The backup {} was not restored: {}", path_to_text(path), restored.error().message());
  return json{{"detail", restored.error().message()}, {"error", kRestoreFailed}, {"ok", false}};
}

Result<json> reset_settings_and_history() {
  AppState& state = app_state();
  if (!state.settings_path.get()) return AppError::other("Settings path not set");
  if (auto emptied = replace_history(state, CaptureHistoryStore{}); !emptied) return emptied.error();
  auto saved = change_and_save_settings(state, [](AppSettings& settings) {
    settings = app_settings_default();
    return Status::success();
  });
  if (!saved) return saved.error();
  (void)emit_empty_event("settings-saved");
  (void)emit_empty_event("capture-history-updated");
  apply_new_settings();
  return json{{"ok", true}};
}

}  // namespace pixtrove
