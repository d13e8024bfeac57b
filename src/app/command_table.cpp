/*
 * Holds the constant table that decides, by name, which arguments a command takes and where it
 * runs. The argument arrays come first, and the table entries view them through spans, so nothing
 * is copied or allocated at run time. The order inside an argument array is the decoding order and
 * therefore decides which of several bad arguments is reported.
 */
#include "app/command_table.h"

#include <array>

namespace pixtrove {
namespace {

using K = ArgKind;
// Short names for the modes that entries spell out; an entry that names no mode gets
// CommandMode::Task from the struct's default.
constexpr auto kImmediate = CommandMode::Immediate;
constexpr auto kWaits = CommandMode::Waiting;
constexpr auto kInline = CommandMode::Inline;

// Argument specs refer to this array through a span, so it must have static storage. The order
// here is also the order in which the choices are listed in the error text.
constexpr std::string_view kFileExistsActions[] = {"ask", "overwrite", "append_number", "skip"};

// Float takes both 10 and 10.5, while the Int32 arguments of kDragMove reject 10.5 as a wrong
// type.
constexpr ArgSpec kDragBegin[] = {{"screenX", K::Float}, {"screenY", K::Float}};
constexpr ArgSpec kDragMove[] = {{"winX", K::Int32}, {"winY", K::Int32}};
constexpr ArgSpec kValue[] = {{"value", K::Float}};
constexpr ArgSpec kAccelerator[] = {{"accelerator", K::Text}};
constexpr ArgSpec kCode[] = {{"code", K::Text}};
constexpr ArgSpec kMd[] = {{"md", K::Text}};
constexpr ArgSpec kUrl[] = {{"url", K::Text}};
constexpr ArgSpec kText[] = {{"text", K::Text}};
constexpr ArgSpec kKey[] = {{"key", K::Text}};
constexpr ArgSpec kContent[] = {{"content", K::Text}};
// A null "partial" passes decoding because its kind is Json, but leaving the key out fails. "opts"
// may be left out and then reaches the body as null.
constexpr ArgSpec kSettingsPatch[] = {{"partial", K::Json}, {"opts", K::OptionalJson}};
constexpr ArgSpec kPath[] = {{"path", K::Text}};
constexpr ArgSpec kItems[] = {{"items", K::Json}};
// "requestId" is checked first, so it is the one reported when both are bad. Besides "skip", the
// object {"skip": null} is accepted for "action" and arrives as the text "skip".
constexpr ArgSpec kFileExistsRespond[] = {{"requestId", K::Text},
                                          {"action", K::Text, kFileExistsActions}};
// Only the 32-bit range is checked, so -1 gets through decoding; any tighter bound belongs to the
// command body.
constexpr ArgSpec kIndex[] = {{"index", K::Int32}};
// The body sees three cases: true, false, and null for absent.
constexpr ArgSpec kOpen[] = {{"open", K::OptionalBool}};
constexpr ArgSpec kPayload[] = {{"payload", K::Json}};
constexpr ArgSpec kOptionalOpts[] = {{"opts", K::OptionalJson}};
// With no allowed texts given, any string passes decoding, the empty one included.
constexpr ArgSpec kPeriod[] = {{"period", K::OptionalText}};
constexpr ArgSpec kOpts[] = {{"opts", K::Json}};
// Any JSON shape passes unchecked, so decoding tells the body nothing about the value's type.
constexpr ArgSpec kDirection[] = {{"direction", K::OptionalJson}};
// The page sends an object of confirmation texts here, so any JSON value is taken.
constexpr ArgSpec kLabels[] = {{"labels", K::OptionalJson}};

// Empty braces in the second place mean no arguments: such a command ignores its payload and
// accepts even raw bytes. A body that can block for long needs kWaits, since leaving the mode out
// puts it among the quick tasks.
constexpr CommandSpec kCommands[] = {
    {"window_minimize", {}},
    {"window_maximize_toggle", {}},
    {"window_close", {}},
    {"window_is_maximized", {}},
    {"window_drag_begin", kDragBegin},
    {"window_drag_move", kDragMove},
    {"window_set_task_progress", kValue},
    {"app_startup_ui_context", {}},
    {"app_startup_reveal", {}},
    {"settings_get", {}},
    {"settings_patch", kSettingsPatch},
    {"settings_get_effective_save_folder", {}},
    {"paths_get_pictures", {}},
    {"paths_get_videos", {}},
    {"dialog_select_folder", {}, kWaits},
    {"settings_get_store_path", {}},
    {"captures_history_get", {}},
    {"captures_cloud_download_dedupe_keys", {}},
    {"captures_cloud_batch_local_status", kItems},
    {"captures_copy_image", kPath},
    {"captures_reveal_in_folder", kPath, kWaits},
    {"captures_upload_to_cloud", kPath, kWaits},
    {"captures_remove_history_entry", kPath},
    {"captures_generate_thumbnail", kPath, kWaits},
    {"video_list_displays_meta", {}},
    {"video_list_display_thumbnails", {}},
    {"video_recording_session_active", {}},
    {"video_start_standard_recording", {}, kWaits},
    {"video_start_dashcam_from_settings", {}, kWaits},
    {"video_dashcam_snapshot", {}, kWaits},
    {"video_stop_dashcam_recording", {}, kWaits},
    {"video_dashcam_cache_stats", {}},
    {"video_dashcam_cache_clear", {}},
    {"oauth_login", {}, kWaits},
    {"oauth_logout", {}, kWaits},
    {"oauth_get_user", {}, kWaits},
    {"oauth_is_authenticated", {}},
    {"oauth_ensure_valid", {}, kWaits},
    {"oauth_get_base_url", {}},
    {"oauth_check_pending", {}, kWaits},
    {"oauth_callback", kUrl, kWaits},
    {"desktop_api_profile", {}, kWaits},
    {"desktop_api_uploads", kOptionalOpts, kWaits},
    {"desktop_api_analytics", kPeriod, kWaits},
    {"desktop_api_download_cloud_media", kOpts, kInline},
    {"backup_export", kOptionalOpts, kWaits},
    {"diagnostics_export_logs", {}, kWaits},
    {"backup_import_analyze", {}, kWaits},
    {"backup_import_commit", kPayload, kWaits},
    {"backup_reset_settings", kLabels, kWaits},
    {"updates_check", {}, kWaits},
    {"updates_badge_state", {}},
    {"updates_get_context", {}},
    {"updates_download_install", {}, kWaits},
    {"updates_download_cancel", {}},
    {"shortcuts_validate", kAccelerator},
    {"shortcuts_registration_status", {}},
    {"region_overlay_open", {}, kWaits},
    {"region_overlay_get_init", {}},
    {"region_overlay_cancel", {}},
    {"region_overlay_complete", kPayload, kWaits},
    {"region_overlay_show", {}},
    {"monitor_picker_open", {}, kWaits},
    {"monitor_picker_get_init", {}},
    {"monitor_picker_save", kIndex, kWaits},
    {"monitor_picker_cancel", {}},
    {"monitor_picker_show", {}},
    {"monitor_picker_debug_probe", kOpen},
    {"capture_preview_dismiss", {}},
    {"capture_preview_open_main", {}},
    {"capture_file_exists_respond", kFileExistsRespond},
    {"i18n_list_locales", {}},
    {"i18n_load_locale", kCode},
    {"i18n_load_grammar", {}},
    {"i18n_resolve_auto_locale", {}},
    {"markdown_to_html", kMd},
    {"shell_open_external", kUrl, kWaits},
    {"clipboard_write_text", kText},
    {"discord_rpc_probe", {}, kWaits},
    {"captures_sync_status", {}, kWaits},
    {"captures_sync_run", kDirection, kWaits},
    {"captures_sync_cancel", {}},
    {"captures_transfer_cancel", kKey, kInline},
    {"get_data_directory", {}, kImmediate},
    {"thumbnail_cache_load", {}},
    {"thumbnail_cache_save", kContent},
    {"get_app_config", {}, kImmediate},
};

// Must be changed together with the table, so that an entry added or dropped by accident stops the
// build. It counts entries only and does not notice a repeated name.
static_assert(std::size(kCommands) == 87);

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

// A linear scan that returns the first match. The pointer leads into a constant array of static
// storage, so callers may keep it for the life of the process.
const CommandSpec* find_command_spec(std::string_view name) {
  for (const CommandSpec& spec : kCommands) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

}  // namespace pixtrove
