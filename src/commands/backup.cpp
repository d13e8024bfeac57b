// The backup commands: export, import (analysis and commit), reset, diagnostics.
// The dialogs are the shell's; the work is the backup services'.
#include <nlohmann/json.hpp>

#include "app/command_registry.h"
#include "core/text.h"
#include "core/utf8.h"
#include "services/backup/backup_export.h"
#include "services/backup/backup_import.h"
#include "services/backup/backup_restore.h"
#include "services/settings/locales.h"
#include "shell/folder_dialog.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

using nlohmann::json;

// Asked when the ending the dialog added names a file that is there, in the
// interface language as the dialog itself.
shell::QuestionTexts replace_question(const std::filesystem::path& file) {
  // The question shows only the file's name: for /home/me/a.zip it says a.zip.
  return {interface_text("dialog.replaceTitle", "Replace the file?"),
          interface_text("dialog.replaceMessage", "A file named “{{name}}” already exists. Do you want to replace it?",
                         {{"name", path_to_text(file.filename())}}),
          interface_text("dialog.replace", "Replace"), interface_text("dialog.cancel", "Cancel")};
}

// Passed to the export services as a callback, so they decide when to ask and with which name,
// filter and extension.
std::optional<std::filesystem::path> save_dialog(const SaveDialogRequest& request) {
  return shell::pick_save_file(request.default_name, {request.filter_name, {request.extension}}, replace_question);
}

AppError dialog_already_open() { return AppError::other(shell::kDialogAlreadyOpenText); }

Result<json> backup_export(const CommandContext&, const json& args) {
  // The turn lives until the function returns, so it covers the dialog and the export after it.
  // While another dialog holds it, the command ends with an error and opens nothing.
  const auto turn = shell::DialogTurn::take();
  if (!turn) return dialog_already_open();
  // Missing options arrive as null. The arguments themselves must be an object, or value() throws.
  return export_backup(args.value("opts", json()), save_dialog);
}

Result<json> diagnostics_export_logs(const CommandContext&, const json&) {
  const auto turn = shell::DialogTurn::take();
  if (!turn) return dialog_already_open();
  return export_diagnostics(save_dialog);
}

Result<json> backup_import_analyze(const CommandContext&, const json&) {
  const auto turn = shell::DialogTurn::take();
  if (!turn) return dialog_already_open();
  // The locale is read on each call, so the filter's name follows a language changed since the
  // last one.
  const std::string locale = app_state().current_settings.read([](const AppSettings& s) { return s.general.locale; });
  const auto chosen = shell::pick_open_file({backup_filter_name(interface_bundle(locale)), {"json", "zip"}});
  // Cancelling is a normal answer with ok false, not a command error, so the page can tell it from
  // a failure.
  if (!chosen) return json{{"error", "cancelled"}, {"ok", false}};
  auto backup = read_backup(*chosen);
  // A file that cannot be read as a backup also gets an answer built from its error, instead of
  // failing the command.
  if (!backup) return answer_for_unread_backup(backup.error());
  return import_analysis(*chosen, *backup);
}

// Second step of the import: it works from the payload the page sends and, unlike the analysis,
// takes no dialog turn.
Result<json> backup_import_commit(const CommandContext&, const json& args) {
  return commit_backup_import(args.value("payload", json()));
}

// Gives an empty text when the labels are no object, the key is absent or its value is not a
// string: a title of 5 yields "", while " Reset " yields "Reset".
std::string label_of(const json& labels, const char* key) {
  if (!labels.is_object()) return {};
  const auto it = labels.find(key);
  return it != labels.end() && it->is_string() ? trimmed(it->get<std::string>()) : std::string();
}

// Asks first: a declined question changes nothing and the page does not reload.
Result<json> backup_reset_settings(const CommandContext&, const json& args) {
  const auto turn = shell::DialogTurn::take();
  if (!turn) return dialog_already_open();
  const json labels = args.value("labels", json());
  // The page supplies these texts, unlike the replace question, whose texts come from the
  // interface language here.
  const shell::QuestionTexts texts{label_of(labels, "title"), label_of(labels, "message"), label_of(labels, "confirm"),
                                   label_of(labels, "cancel")};
  if (!shell::ask_confirmation(texts)) return json{{"error", "cancelled"}, {"ok", false}};
  return reset_settings_and_history();
}

}  // namespace

// These names are what callers use to reach the handlers, so a rename here must be matched there.
void register_backup_commands() {
  register_command_handler("backup_export", CommandHandler(backup_export));
  register_command_handler("diagnostics_export_logs", CommandHandler(diagnostics_export_logs));
  register_command_handler("backup_import_analyze", CommandHandler(backup_import_analyze));
  register_command_handler("backup_import_commit", CommandHandler(backup_import_commit));
  register_command_handler("backup_reset_settings", CommandHandler(backup_reset_settings));
}

}  // namespace pixtrove
