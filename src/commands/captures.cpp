#include <nlohmann/json.hpp>

#include "app/command_registry.h"
#include "core/base64.h"
#include "core/events.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "model/app_settings.h"
#include "services/capture_debug_log.h"
#include "services/capture_library.h"
#include "services/capture_save.h"
#include "services/file_exists_prompt.h"
#include "services/shortcut_service.h"
#include "shell/clipboard.h"
#include "state/app_state.h"
#include "windows/capture_preview_window.h"
#include "windows/region_overlay_window.h"

namespace pixtrove {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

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

// Region overlay commands.

void region_hotkey_task() {
  if (Status opened = open_region_overlay(); opened) {
    capture_debug_log("region_open", "region overlay open finished");
  } else {
    capture_debug_log("region_open", "region overlay open failed", {{"error", opened.error().message()}});
  }
}

Result<json> region_overlay_open(const CommandContext&, const json&) {
  if (Status opened = open_region_overlay(); !opened) return opened.error();
  return json(nullptr);
}

Result<ordered_json> region_overlay_get_init(const CommandContext&, const json&) {
  const auto stored = app_state().region_overlay_init.get();
  if (!stored) return ordered_json{{"error", "no_init"}};
  return ordered_json::parse(*stored);
}

Result<json> region_overlay_show(const CommandContext&, const json&) {
  show_and_focus_region_overlay();
  return json(nullptr);
}

Result<json> region_overlay_cancel(const CommandContext&, const json&) {
  hide_region_overlay();
  return json{{"ok", true}};
}

json refused(const char* code) {
  hide_region_overlay();
  return json{{"ok", false}, {"error", code}};
}

Result<json> region_overlay_complete(const CommandContext&, const json& args) {
  const json& payload = args.at("payload");
  const json* data_url = nullptr;
  if (payload.is_object()) {
    if (auto it = payload.find("dataUrl"); it != payload.end() && it->is_string()) data_url = &*it;
  }
  static constexpr std::string_view kPrefix = "data:image/png";
  if (!data_url || data_url->get_ref<const std::string&>().empty() ||
      !data_url->get_ref<const std::string&>().starts_with(kPrefix)) {
    return refused("invalid_image");
  }
  const std::string& text = data_url->get_ref<const std::string&>();
  const std::size_t comma = text.find(',');
  const std::string_view base64 = comma == std::string::npos ? std::string_view(text)
                                                             : std::string_view(text).substr(comma + 1);
  const Base64Decoded bytes = base64_decode_canonical(base64);
  if (!bytes.bytes) return AppError::other("base64 decode failed: " + bytes.fault);
  if (bytes.bytes->empty()) return refused("empty_image");
  auto image = decode_capture_image(*bytes.bytes);
  if (!image) return AppError::other("failed to decode overlay selection as PNG: " + image.error().message());

  // Hidden before the save, so a file-exists prompt in the main window is not under it.
  hide_region_overlay();
  auto saved = save_capture_image(*image, "region");
  if (!saved) return AppError::other(saved.error().message());
  if (!*saved) return json{{"ok", false}, {"error", "skipped"}};
  after_capture_saved(**saved, *image);
  return json{{"ok", true}, {"path", (*saved)->path}};
}

// The main page's answer to the file-exists prompt.
Result<json> capture_file_exists_respond(const CommandContext&, const json& args) {
  auto action = file_exists_action_from_str(args.at("action").get<std::string>());
  if (!action) return action.error();
  if (*action == FileExistsAction::Ask) return AppError::other("invalid_action");
  switch (answer_file_exists_prompt(args.at("requestId").get<std::string>(), *action)) {
    case FileExistsAnswer::Accepted: return json{{"ok", true}};
    case FileExistsAnswer::NoPending: return json{{"ok", false}, {"error", "no_pending"}};
    case FileExistsAnswer::RequestMismatch: break;
  }
  return json{{"ok", false}, {"error", "request_mismatch"}};
}

// The capture preview toast's two answers.
Result<json> capture_preview_open_main_command(const CommandContext&, const json&) {
  capture_preview_open_main();
  return json{{"ok", true}};
}

Result<json> capture_preview_dismiss(const CommandContext&, const json&) {
  close_capture_preview();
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
  register_command_handler("region_overlay_open", CommandHandler(region_overlay_open));
  register_command_handler("region_overlay_get_init", OrderedCommandHandler(region_overlay_get_init));
  register_command_handler("region_overlay_show", CommandHandler(region_overlay_show));
  register_command_handler("region_overlay_cancel", CommandHandler(region_overlay_cancel));
  register_command_handler("region_overlay_complete", CommandHandler(region_overlay_complete));
  register_command_handler("capture_file_exists_respond", CommandHandler(capture_file_exists_respond));
  register_command_handler("capture_preview_open_main", CommandHandler(capture_preview_open_main_command));
  register_command_handler("capture_preview_dismiss", CommandHandler(capture_preview_dismiss));
  set_hotkey_task("selectRegion", region_hotkey_task);
}

}  // namespace pixtrove
