#include <nlohmann/json.hpp>

#include "app/command_registry.h"
#include "core/events.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "services/capture_library.h"
#include "shell/clipboard.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

using nlohmann::json;

std::string path_arg(const json& args) {
  auto it = args.find("path");
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The library: listing, cloud status and the actions on one capture.

Result<json> captures_history_get(const CommandContext&, const json&) { return capture_history_listing(); }

Result<nlohmann::ordered_json> captures_cloud_download_dedupe_keys(const CommandContext&, const json&) {
  return cloud_download_dedupe_keys();
}

Result<json> captures_cloud_batch_local_status(const CommandContext&, const json& args) {
  return cloud_batch_local_status(args.value("items", json()));
}

Result<json> captures_copy_image(const CommandContext&, const json& args) {
  auto image = load_capture_image(path_arg(args));
  const bool ok = image && shell::set_clipboard_image(*image);
  (void)emit_app_event("captures-clipboard-copy-done", {{"ok", ok}});
  return json{{"ok", ok}};
}

Result<json> captures_reveal_in_folder(const CommandContext&, const json& args) {
  return json{{"ok", reveal_capture(path_arg(args))}};
}

Result<json> captures_remove_history_entry(const CommandContext&, const json& args) {
  const bool delete_file = app_state().current_settings.read(
      [](const AppSettings& s) { return s.general.captureHistoryDeleteScope == "history_and_disk"; });
  return remove_capture(path_arg(args), delete_file);
}

Result<json> captures_generate_thumbnail(const CommandContext&, const json& args) {
  auto url = capture_thumbnail(path_arg(args));
  if (!url) return url.error();
  return json(std::move(*url));
}

Result<json> captures_upload_to_cloud(const CommandContext&, const json& args) {
  const std::string path(trim_unicode_white_space(path_arg(args)));
  if (path.empty() || !is_actable_capture_path(path) || !history_names_path(path)) {
    return json{{"error", "invalid"}, {"ok", false}};
  }
  if (!manual_upload_signed_in()) return json{{"error", "no_client"}, {"ok", false}};
  runtime::spawn([path] { manual_upload_task(path); });
  return json{{"ok", true}};
}

}  // namespace

void register_captures_commands() {
  register_command_handler("captures_history_get", captures_history_get);
  register_command_handler("captures_cloud_download_dedupe_keys", captures_cloud_download_dedupe_keys);
  register_command_handler("captures_cloud_batch_local_status", captures_cloud_batch_local_status);
  register_command_handler("captures_copy_image", captures_copy_image);
  register_command_handler("captures_reveal_in_folder", captures_reveal_in_folder);
  register_command_handler("captures_remove_history_entry", captures_remove_history_entry);
  register_command_handler("captures_generate_thumbnail", captures_generate_thumbnail);
  register_command_handler("captures_upload_to_cloud", captures_upload_to_cloud);
}

}  // namespace pixtrove
