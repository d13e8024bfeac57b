#include "services/backup/backup_restore.h"

#include <nlohmann/json.hpp>

#include "core/data_dir.h"
#include "core/events.h"
#include "core/json_merge.h"
#include "core/text.h"
#include "services/backup/backup_document.h"
#include "services/backup/backup_import.h"
#include "services/backup/backup_zip_reader.h"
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
  std::string folder_text;
  std::optional<ZipArchiveReader> reader;
  ExtractionPlan plan;
};

Result<CaptureRestore> prepare_capture_restore(const fs::path& archive, const std::string& folder_text) {
  if (folder_text.empty()) return AppError::other("captures_extract_folder_required");
  const auto data_dir = resolve_data_dir();
  const std::optional<fs::path> dir = data_dir ? std::optional<fs::path>(*data_dir) : std::nullopt;
  auto folder = check_extract_folder(folder_text, dir);
  if (!folder) return folder.error();
  auto reader = ZipArchiveReader::open(archive);
  if (!reader) return reader.error();
  auto plan = plan_capture_extraction(*reader, *folder, dir);
  if (!plan) return plan.error();
  CaptureRestore restore{*folder, folder_text, std::move(*reader), std::move(*plan)};
  return restore;
}

}  // namespace

void vet_imported_history_entries(std::vector<std::shared_ptr<const CaptureEntry>>&) {}

Result<json> commit_backup_import(const json& payload) {
  const CommitPayload request = read_payload(payload);
  if (request.path.empty()) return AppError::invalid_argument("no_path");
  const fs::path path(request.path);

  auto backup = read_backup(path);
  if (!backup) return backup.error();
  const json& document = backup->document;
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
  std::optional<CaptureRestore> captures;
  if (backup->kind == BackupKind::Zip && backup->has_captures) {
    auto prepared = prepare_capture_restore(path, request.folder);
    if (!prepared) return prepared.error();
    captures = std::move(*prepared);
  }

  emit_backup_progress("import", "apply", false, true);
  if (captures) {
    emit_backup_progress("import", "extract", false, true);
    if (auto extracted = extract_capture_files(*captures->reader, captures->plan, captures->folder); !extracted) {
      return extracted.error();
    }
    emit_backup_progress("import", "copy", true, false);
  }
  if (restored || captures) {
    auto saved = change_and_save_settings(state, [&](AppSettings& settings) {
      if (restored) settings = clone_app_settings(*restored);
      if (captures) {
        settings.capture.saveLocationMode = "custom";
        settings.capture.customSavePath = captures->folder_text;
      }
      return Status::success();
    });
    if (!saved) return saved.error();
  }
  if (history) {
    if (captures) *history = anchor_history_paths(*history, captures->folder);
    vet_imported_history_entries(history->entries);
    if (auto saved = replace_history(state, std::move(*history)); !saved) return saved.error();
    (void)emit_empty_event("capture-history-updated");
  }
  emit_backup_progress("import", "apply", true, false);
  (void)emit_empty_event("settings-saved");
  apply_new_settings();
  return json{{"ok", true}};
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
