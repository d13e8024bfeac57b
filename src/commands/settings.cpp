// The settings commands: read and patch the settings, and the folders that belong to them.
#include <nlohmann/json.hpp>

#include <mutex>
#include <set>
#include <string>

#include "app/command_registry.h"
#include "core/utf8.h"
#include "platform/known_folders.h"
#include "services/capture/capture_naming.h"
#include "services/library/backup_set_folders.h"
#include "services/settings/settings_json.h"
#include "services/settings/settings_patch.h"
#include "shell/folder_dialog.h"
#include "shell/scopes.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The record in its own key order, proxy password in clear text.
ordered_json record_reply(const AppSettings& settings) { return ordered_json::parse(settings_to_json_text(settings)); }

Result<ordered_json> settings_get(const CommandContext&, const json&) {
  return record_reply(app_state().current_settings.get());
}

// The folders the user picked in the folder dialog during this run.
std::mutex g_picked_lock;
std::set<std::string, std::less<>> g_picked;

bool picked_in_dialog(std::string_view folder) {
  std::lock_guard lock(g_picked_lock);
  return g_picked.contains(folder);
}

// A save folder the user sets in Settings is the user's choice, whatever a backup set before.
void note_save_folders_in(const json& partial, const AppSettings& patched) {
  if (!partial.is_object()) return;
  const struct {
    const char* section;
    const std::string& value;
  } sections[] = {{"capture", patched.capture.customSavePath},
                  {"video", patched.video.customSavePath},
                  {"videoEvidence", patched.videoEvidence.customSavePath}};
  for (const auto& [section, value] : sections) {
    const auto block = partial.find(section);
    if (block == partial.end() || !block->is_object() || !block->contains("customSavePath")) continue;
    note_folder_set_in_settings(section, value, picked_in_dialog(trim_unicode_white_space(value)));
  }
}

Result<ordered_json> settings_patch(const CommandContext&, const json& args) {
  auto patched = patch_settings(args.at("partial"), is_silent_patch(args.value("opts", json())));
  if (!patched) return patched.error();
  note_save_folders_in(args.at("partial"), *patched);
  return record_reply(*patched);
}

Result<json> settings_get_store_path(const CommandContext&, const json&) {
  const auto path = app_state().settings_path.get();
  if (!path) return AppError::other("Settings path not initialized");
  return json(path_to_text(*path));
}

Result<json> settings_get_effective_save_folder(const CommandContext&, const json&) {
  const auto capture = app_state().current_settings.read([](const AppSettings& s) { return s.capture; });
  auto folder = effective_save_folder(save_folder_rule(capture));
  if (!folder) return folder.error();
  return json(std::move(*folder));
}

Result<json> known_folder_reply(platform::KnownFolder which, const char* failure) {
  const auto folder = platform::known_folder(which);
  if (!folder) return AppError::other(failure);
  return json(path_to_text(*folder));
}

Result<json> dialog_select_folder(const CommandContext&, const json&) {
  const auto turn = shell::DialogTurn::take();
  if (!turn) return AppError::other(shell::kDialogAlreadyOpenText);
  const auto folder = shell::pick_folder();
  if (!folder) return json(nullptr);
  // The pages may read and show files below the chosen folder from now on; the
  // scopes refuse the root and the home folder itself, and a refusal changes nothing here.
  (void)shell::allow_path_in_scopes(*folder, true);
  std::lock_guard lock(g_picked_lock);
  return json(*g_picked.insert(path_to_text(*folder)).first);
}

}  // namespace

void register_settings_commands() {
  register_command_handler("settings_get", OrderedCommandHandler(settings_get));
  register_command_handler("settings_patch", OrderedCommandHandler(settings_patch));
  register_command_handler("settings_get_store_path", CommandHandler(settings_get_store_path));
  register_command_handler("settings_get_effective_save_folder", CommandHandler(settings_get_effective_save_folder));
  register_command_handler("paths_get_pictures", CommandHandler([](const CommandContext&, const json&) {
    return known_folder_reply(platform::KnownFolder::Pictures, "Could not resolve Pictures directory");
  }));
  register_command_handler("paths_get_videos", CommandHandler([](const CommandContext&, const json&) {
    return known_folder_reply(platform::KnownFolder::Videos, "Could not resolve Videos directory");
  }));
  register_command_handler("dialog_select_folder", CommandHandler(dialog_select_folder));
}

}  // namespace pixtrove
