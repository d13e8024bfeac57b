/*
 * Answers the commands for the capture library, the region overlay, the monitor picker, the
 * file-exists prompt and the preview toast, and supplies the tasks behind the two capture hotkeys.
 * The handlers read their JSON arguments, call a service and turn the outcome into an answer: a
 * foreseen refusal is a normal answer with a short error code, other failures are returned as an
 * AppError. A capture starts with an open command or a hotkey, which leaves a session behind; the
 * page then fetches its init data and ends with a cancel or a save. Both saving commands need that
 * session and run save_capture_image before after_capture_saved.
 */
#include <nlohmann/json.hpp>

#include "app/command_registry.h"
#include "core/base64.h"
#include "core/events.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "model/app_settings.h"
#include "services/common/capture_debug_log.h"
#include "services/library/capture_library.h"
#include "services/cloud/cloud_upload.h"
#include "services/capture/capture_save.h"
#include "services/capture/file_exists_prompt.h"
#include "services/capture/monitor_picker.h"
#include "services/settings/shortcut_service.h"
#include "shell/clipboard.h"
#include "shell/window_ops.h"
#include "state/app_state.h"
#include "windows/capture_preview_window.h"
#include "windows/monitor_picker_window.h"
#include "windows/region_overlay_window.h"

namespace pixtrove {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The capture windows' commands are granted to every overlay window and to main
// alike; each is its own window's alone, so a page in another window can neither
// save a picture of its own drawing nor steer a capture that is not its own.
template <typename Answer>
void register_window_command(const char* command, const char* window,
                             Result<Answer> (*body)(const CommandContext&, const json&)) {
  // The explicit std::function type carries Answer, so one template serves both json and
  // ordered_json bodies. The lambda keeps the two text pointers, not copies, so both must outlive
  // the registration, as string literals do.
  register_command_handler(
      command, std::function<Result<Answer>(const CommandContext&, const json&)>(
                   [window, command, body](const CommandContext& ctx, const json& args) -> Result<Answer> {
                     // Checked on each call before the body runs, so a refused call has no effect:
                     // region_overlay_complete sent from the preview window ends here, and the
                     // open region session is not used up.
                     if (ctx.window_label != window) {
                       return AppError::other("Command " + std::string(command) + " not allowed by ACL");
                     }
                     return body(ctx, args);
                   }));
}

// A missing path, or one that is not a string, becomes an empty string instead of an exception:
// {"path": 5} gives "". Callers therefore have to cope with an empty path.
std::string path_arg(const json& args) {
  auto it = args.find("path");
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The library: listing, cloud status and the actions on one capture.

Result<std::string> captures_history_get(const CommandContext&, const json&) { return capture_history_listing(); }

Result<nlohmann::ordered_json> captures_cloud_download_dedupe_keys(const CommandContext&, const json&) {
  return cloud_download_dedupe_keys();
}

Result<json> captures_cloud_batch_local_status(const CommandContext&, const json& args) {
  // Without an items key the service receives JSON null. The arguments must be an object, since
  // value() throws on anything else.
  return cloud_batch_local_status(args.value("items", json()));
}

Result<json> captures_copy_image(const CommandContext&, const json& args) {
  auto image = load_capture_image(path_arg(args));
  // False both when the picture cannot be loaded and when the clipboard does not take it; after a
  // failed load the clipboard is not touched. The same flag goes out as an event and as the
  // answer.
  const bool ok = image && shell::set_clipboard_image(*image);
  (void)emit_app_event("captures-clipboard-copy-done", {{"ok", ok}});
  return json{{"ok", ok}};
}

Result<json> captures_reveal_in_folder(const CommandContext&, const json& args) {
  return json{{"ok", reveal_capture(path_arg(args))}};
}

Result<json> captures_remove_history_entry(const CommandContext&, const json& args) {
  // Read at the moment of removal, so a changed setting applies from the next removal on. Only the
  // exact text history_and_disk passes true; any other value passes false.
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
  // The path has to be one the history names, so a page cannot have an arbitrary file uploaded.
  // This comes before the sign-in test, so a bad path answers invalid even when signed out.
  if (path.empty() || !is_actable_capture_path(path) || !history_names_path(path)) {
    return json{{"error", "invalid"}, {"ok", false}};
  }
  if (!manual_upload_signed_in()) return json{{"error", "no_client"}, {"ok", false}};
  // The answer below says that the checks passed and the task was called, not that the upload
  // succeeded.
  manual_upload_task(path);
  return json{{"ok", true}};
}

// Region overlay commands.

void region_hotkey_task() {
  // No page waits for a hotkey's answer, so the outcome goes only to the debug log.
  if (Status opened = open_region_overlay(); opened) {
    // Signed out, blocked or already opening also answer success with nothing shown.
    if (region_overlay_session_open()) capture_debug_log("region_open", "region overlay open finished");
  } else {
    capture_debug_log("region_open", "region overlay open failed", {{"error", opened.error().message()}});
  }
}

Result<json> region_overlay_open(const CommandContext&, const json&) {
  if (Status opened = open_region_overlay(); !opened) return opened.error();
  return json(nullptr);
}

Result<ordered_json> region_overlay_get_init(const CommandContext&, const json&) {
  // Stored as JSON text and parsed into ordered_json, which keeps the keys in their stored order.
  // With nothing stored the answer has an error key but no ok key, so the page has to test for
  // error.
  const auto stored = app_state().region_overlay_init.get();
  if (!stored) return ordered_json{{"error", "no_init"}};
  return ordered_json::parse(*stored);
}

// Only an open session shows the overlay: otherwise it would show a desktop long gone.
Result<json> region_overlay_show(const CommandContext&, const json&) {
  if (region_overlay_session_open()) show_and_focus_region_overlay();
  return json(nullptr);
}

// Answers ok whether or not a session was open.
Result<json> region_overlay_cancel(const CommandContext&, const json&) {
  hide_region_overlay(OverlayHide::PageCleared);
  return json{{"ok", true}};
}

// Ends a selection that cannot be used, with a normal answer instead of an error. By then
// region_overlay_complete has already taken the session, so another try needs a new opening.
json refused(const char* code) {
  hide_region_overlay(OverlayHide::PageCleared);
  return json{{"ok", false}, {"error", code}};
}

Result<json> region_overlay_complete(const CommandContext&, const json& args) {
  // Taken at once: a selection is saved only for an opening, and only once.
  if (!take_region_overlay_session()) return AppError::other("No region overlay session is open");
  const json& payload = args.at("payload");
  // Points into args instead of copying, because a picture's data URL can be very long. It stays
  // null when the payload is not an object or dataUrl is not a string.
  const json* data_url = nullptr;
  if (payload.is_object()) {
    if (auto it = payload.find("dataUrl"); it != payload.end() && it->is_string()) data_url = &*it;
  }
  static constexpr std::string_view kPrefix = "data:image/png";
  // Only the start of the text is compared: data:image/png;base64,QUJD passes, while a
  // data:image/jpeg address is refused as invalid_image.
  if (!data_url || data_url->get_ref<const std::string&>().empty() ||
      !data_url->get_ref<const std::string&>().starts_with(kPrefix)) {
    return refused("invalid_image");
  }
  const std::string& text = data_url->get_ref<const std::string&>();
  // The data begins after the first comma. In data:image/png;base64,QUJD the comma is at index 21,
  // so the view starts at 22 and holds QUJD, the three bytes ABC. Without a comma the whole text
  // goes to the decoder. Both views look into the text inside args.
  const std::size_t comma = text.find(',');
  const std::string_view base64 = comma == std::string::npos ? std::string_view(text)
                                                             : std::string_view(text).substr(comma + 1);
  const Base64Decoded bytes = base64_decode_canonical(base64);
  // Malformed base64 is an error that carries the decoder's reason; well-formed text that yields
  // no bytes is the refusal on the next line.
  if (!bytes.bytes) return AppError::other("base64 decode failed: " + bytes.fault);
  if (bytes.bytes->empty()) return refused("empty_image");
  auto image = decode_capture_image(*bytes.bytes);
  if (!image) return AppError::other("failed to decode overlay selection as PNG: " + image.error().message());

  // Hidden before the save, so a file-exists prompt in the main window is not under it.
  hide_region_overlay(OverlayHide::PageCleared);
  // There are three outcomes: an error, a success that holds nothing, answered as skipped, and a
  // success that holds the saved capture. The double star below opens the Result first and then
  // the value inside, so it may be used only after both tests.
  auto saved = save_capture_image(*image, "region");
  if (!saved) return AppError::other(saved.error().message());
  if (!*saved) return json{{"ok", false}, {"error", "skipped"}};
  after_capture_saved(**saved, *image);
  return json{{"ok", true}, {"path", (*saved)->path}};
}

// Monitor picker commands.

void monitor_hotkey_task() {
  if (Status opened = open_monitor_picker(); opened) {
    capture_debug_log("monitor_open", "monitor picker open finished");
  } else {
    capture_debug_log("monitor_open", "monitor picker open failed", {{"error", opened.error().message()}});
  }
}

// The returned shared_ptr keeps the session alive for its caller even if another thread clears the
// stored one meanwhile; clearing drops only the application state's own reference.
std::shared_ptr<MonitorPickerSession> copy_monitor_picker_session() {
  return app_state().monitor_picker_session.get();
}
void clear_monitor_picker_session() { app_state().monitor_picker_session.set(nullptr); }

// The session goes before the window: a show racing with the hide then finds none.
json picker_refused(const char* code) {
  clear_monitor_picker_session();
  hide_monitor_picker();
  return json{{"ok", false}, {"error", code}};
}

Result<json> monitor_picker_open(const CommandContext&, const json&) {
  if (Status opened = open_monitor_picker(); !opened) return opened.error();
  return json(nullptr);
}

Result<ordered_json> monitor_picker_get_init(const CommandContext&, const json&) {
  // Reading leaves the session stored, so the page can ask again and a later monitor_picker_save
  // still finds the tiles.
  const auto session = copy_monitor_picker_session();
  if (!session) return ordered_json{{"error", "no_init"}};
  return monitor_picker_init_json(*session);
}

// Focuses the page's body and asks for the window's focus; errors are swallowed.
constexpr const char* kPickerFocusScript =
    "try{document.body&&document.body.focus({preventScroll:true});"
    "var w=window.__APP_SHELL__&&window.__APP_SHELL__.webviewWindow.getCurrentWebviewWindow();"
    "if(w){Promise.resolve(w.setFocus()).catch(function(){});}}catch(e){}";

Result<json> monitor_picker_show(const CommandContext&, const json&) {
  // The window is shown first, and the script then moves the focus into its page. The script's
  // result is ignored, as the picker is already up by then.
  show_and_focus_monitor_picker();
  (void)eval_window_script(kMonitorPickerLabel, kPickerFocusScript);
  return json(nullptr);
}

// Clears and hides in the same order as picker_refused, and answers ok even without a session.
Result<json> monitor_picker_cancel(const CommandContext&, const json&) {
  clear_monitor_picker_session();
  hide_monitor_picker();
  return json{{"ok", true}};
}

Result<json> monitor_picker_save(const CommandContext&, const json& args) {
  const std::int64_t index = args.at("index").get<std::int64_t>();
  const auto session = copy_monitor_picker_session();
  // With three tiles, 0 to 2 are accepted while 3 and -1 are refused. A session that was cancelled
  // before this call ends here too. The index is read as a signed number so that a negative one
  // arrives as itself.
  if (!session || index < 0 || std::size_t(index) >= session->tiles.size()) return picker_refused("invalid_selection");
  // The width and height below come from the edges: left -1920 and right 0 give 1920. The
  // subtraction is done in 64 bits, so no pair of 32-bit edges can overflow it.
  const MonitorTile tile = session->tiles[std::size_t(index)];

  // The grab's memory is made ready first: fresh memory is slow to fill.
  std::vector<std::uint8_t> buffer = monitor_tile_buffer(tile);
  // Off the screen before the grab, or the picker would be in the picture.
  const bool was_visible = hide_visible_monitor_picker(
      {tile.rect.left, tile.rect.top, std::uint32_t(std::int64_t{tile.rect.right} - tile.rect.left),
       std::uint32_t(std::int64_t{tile.rect.bottom} - tile.rect.top)});
  // The prepared buffer is moved in and must not be used here afterwards.
  auto grabbed = grab_monitor_tile(tile, std::move(buffer));
  if (!grabbed) {
    // The user sees the failure in the picker, which stays open for another try.
    if (was_visible) show_and_focus_monitor_picker();
    // The session is left stored on this path, so the next save from the reopened picker still
    // finds its tiles.
    return grabbed.error();
  }
  const RgbaImage& image = *grabbed;
  // Unlike a failed grab, an empty picture ends the pick: the session is cleared and nothing is
  // saved.
  if (image.width == 0 || image.height == 0) return picker_refused("empty_image");

  auto saved = save_capture_image(image, "monitor");
  // Done before the outcome is looked at, so an error, a skipped save and a success all end the
  // pick alike.
  clear_monitor_picker_session();
  hide_monitor_picker();
  if (!saved) return AppError::other(saved.error().message());
  if (!*saved) return json{{"ok", false}, {"error", "skipped"}};
  after_capture_saved(**saved, image);
  // Must stay after after_capture_saved: image refers to grabbed, so moving the pixels out earlier
  // would hand that call an emptied picture.
  keep_monitor_buffer(std::move(grabbed->pixels));
  return json{{"ok", true}, {"path", (*saved)->path}};
}

bool window_exists(const char* label) {
  bool exists = false;
  // The lookup runs on the main thread while this one waits, which keeps the captured reference to
  // the local variable valid.
  runtime::run_on_main_and_wait([&] { exists = shell::find_top_level_window(label) != nullptr; });
  return exists;
}

Result<ordered_json> monitor_picker_debug_probe(const CommandContext&, const json& args) {
  // Only a JSON true asks for an opening; 1 or the text "true" leaves the probe a plain report.
  const bool open = args.contains("open") && args["open"].is_boolean() && args["open"].get<bool>();
  const std::string accel(trim_unicode_white_space(app_state().current_settings.read(
      [](const AppSettings& s) { return s.shortcuts.captureMonitor; })));
  auto& state = app_state();
  // The values are read one after another, not under one lock, so the report can mix moments if
  // the state changes meanwhile.
  const std::set<std::string> registered = state.shortcut_accelerators.get();
  const std::vector<std::string> failed = state.shortcut_failures.get();
  const auto block = capture_ui_block_reason();
  const auto block_again = capture_ui_block_reason();
  const bool picker_exists = window_exists(kMonitorPickerLabel);
  ordered_json report{
      {"captureMonitorAccel", accel},
      {"captureMonitorRegistered", !accel.empty() && is_shortcut_registered(accel)},
      {"registeredShortcuts", registered},
      {"shortcutsFailed", failed},
      {"shortcutActionsById", state.shortcut_actions_by_id.get().size()},
      {"signedIn", state.session_access_token.get().has_value()},
      {"captureUiBlocked", block.has_value()},
      {"captureUiBlockReason", block_again ? ordered_json(*block_again) : ordered_json()},
      {"videoSessionActive", state.video_session.read([](const VideoSessionState& s) { return s.active; })},
      {"monitorPickerWindowExists", picker_exists},
      {"monitorPickerVisible", picker_exists && monitor_picker_visible()},
      {"regionOverlayVisible", region_overlay_visible()},
      {"monitorPickerSessionStored", copy_monitor_picker_session() != nullptr},
  };
  // The attempt runs after the report was filled, so monitorPickerVisible tells the state before
  // it and monitorPickerVisibleAfter the state after it. A failed opening is noted in the report
  // and does not fail the command.
  if (open) {
    const Status opened = open_monitor_picker();
    report["openAttempt"] = opened ? ordered_json{{"ok", true}}
                                   : ordered_json{{"ok", false}, {"error", opened.error().message()}};
    report["monitorPickerSessionAfter"] = copy_monitor_picker_session() != nullptr;
    report["monitorPickerVisibleAfter"] = monitor_picker_visible();
  }
  // The report is turned into text and parsed again to get a plain json for the log. That type
  // sorts its keys, while the returned report keeps the order written above.
  capture_debug_log("debug_probe", "monitor_picker_debug_probe", json::parse(report.dump()));
  return report;
}

// The main page's answer to the file-exists prompt.
Result<json> capture_file_exists_respond(const CommandContext&, const json& args) {
  auto action = file_exists_action_from_str(args.at("action").get<std::string>());
  if (!action) return action.error();
  // Ask parses as an action but settles nothing, so it is turned away before the waiting prompt is
  // touched.
  if (*action == FileExistsAction::Ask) return AppError::other("invalid_action");
  // The request id ties an answer to one prompt: an answer carrying another prompt's id gives
  // request_mismatch, and one that comes when none is waiting gives no_pending.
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

// Commands bound through register_window_command answer only their own window; the others get no
// window check here. The names are what the pages call, so a rename has to be made on both sides.
void register_captures_commands() {
  register_command_text_handler("captures_history_get", captures_history_get);
  register_command_handler("captures_cloud_download_dedupe_keys", captures_cloud_download_dedupe_keys);
  register_command_handler("captures_cloud_batch_local_status", captures_cloud_batch_local_status);
  register_command_handler("captures_copy_image", captures_copy_image);
  register_command_handler("captures_reveal_in_folder", captures_reveal_in_folder);
  register_command_handler("captures_remove_history_entry", captures_remove_history_entry);
  register_command_handler("captures_generate_thumbnail", captures_generate_thumbnail);
  register_command_handler("captures_upload_to_cloud", captures_upload_to_cloud);
  register_command_handler("region_overlay_open", CommandHandler(region_overlay_open));
  register_window_command("region_overlay_get_init", kRegionOverlayLabel, region_overlay_get_init);
  register_window_command("region_overlay_show", kRegionOverlayLabel, region_overlay_show);
  register_window_command("region_overlay_cancel", kRegionOverlayLabel, region_overlay_cancel);
  register_window_command("region_overlay_complete", kRegionOverlayLabel, region_overlay_complete);
  register_command_handler("capture_file_exists_respond", CommandHandler(capture_file_exists_respond));
  register_window_command("capture_preview_open_main", kCapturePreviewLabel, capture_preview_open_main_command);
  register_window_command("capture_preview_dismiss", kCapturePreviewLabel, capture_preview_dismiss);
  register_command_handler("monitor_picker_open", CommandHandler(monitor_picker_open));
  register_window_command("monitor_picker_get_init", kMonitorPickerLabel, monitor_picker_get_init);
  register_window_command("monitor_picker_show", kMonitorPickerLabel, monitor_picker_show);
  register_window_command("monitor_picker_cancel", kMonitorPickerLabel, monitor_picker_cancel);
  register_window_command("monitor_picker_save", kMonitorPickerLabel, monitor_picker_save);
  register_command_handler("monitor_picker_debug_probe", OrderedCommandHandler(monitor_picker_debug_probe));
  // The hotkeys reach the same open functions as region_overlay_open and monitor_picker_open.
  set_hotkey_task("selectRegion", region_hotkey_task);
  set_hotkey_task("captureMonitor", monitor_hotkey_task);
}

}  // namespace pixtrove
