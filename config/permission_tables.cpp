/*
 * Builds permission catalogues from literal lists, expands the capabilities of the windows into
 * grants keyed by command, and checks callers against those grants. Data runs one way:
 * build_catalogue and capabilities feed resolve_command_grants, which uses expand to turn sets
 * into single records, and check_command reads only the finished table. The links between the
 * steps are plain strings, so a misspelt identifier in a capability or a set compiles and shows up
 * as an error when the table is resolved. command_grant_table keeps one shared table for the
 * process.
 */
#include "config/permission_tables.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>

namespace pixtrove::config {
namespace {

using Names = std::initializer_list<const char*>;

// Permission identifiers use hyphens while commands keep their underscores: "read_dir" becomes
// "read-dir" here, but the record built for it still lists "read_dir", which is the spelling that
// ends up in the grant key.
std::string hyphenated(std::string_view command) {
  std::string id(command);
  std::replace(id.begin(), id.end(), '_', '-');
  return id;
}

std::string allow_id(std::string_view command) { return "allow-" + hyphenated(command); }

// A catalogue of per-command "allow-"/"deny-" pairs; its default set allows the
// listed commands (none when default_commands is empty and has_default is false).
Catalogue pairs_catalogue(Names commands, Names default_commands, bool has_default = true) {
  // Each command gives two records: "open_url" makes "allow-open-url" with the command in its
  // allowed list and "deny-open-url" with it in its denied list. Neither has any effect until a
  // capability entry or a set names it. A command listed twice overwrites its own records with
  // equal ones.
  Catalogue c;
  for (const char* cmd : commands) {
    std::string id = hyphenated(cmd);
    c.permissions["allow-" + id] = PermissionRecord{"allow-" + id, {cmd}, {}, {}, {}};
    c.permissions["deny-" + id] = PermissionRecord{"deny-" + id, {}, {cmd}, {}, {}};
  }
  // An empty default set and no default set behave differently in expand: the first yields no
  // records and succeeds, the second is an error. The members are stored as names and not checked
  // here, so a default command that has no permission record fails only when the set is expanded.
  if (has_default) {
    PermissionSet set{"default", "", {}};
    for (const char* cmd : default_commands) set.members.push_back(allow_id(cmd));
    c.default_set = std::move(set);
  }
  return c;
}

// The whole list becomes one permission in app_catalogue, and the "main" capability names that
// permission, so adding a command here grants it to the main window without any other edit.
const Names kAppCommands = {
    "window_minimize", "window_maximize_toggle", "window_close", "window_is_maximized", "window_drag_begin",
    "window_drag_move", "window_set_task_progress", "app_startup_ui_context", "app_startup_reveal",
    "settings_get", "settings_patch", "settings_get_effective_save_folder", "paths_get_pictures",
    "paths_get_videos", "dialog_select_folder", "settings_get_store_path", "captures_history_get",
    "captures_cloud_download_dedupe_keys", "captures_cloud_batch_local_status", "captures_copy_image",
    "captures_reveal_in_folder", "captures_upload_to_cloud", "captures_remove_history_entry",
    "captures_generate_thumbnail", "video_list_displays_meta", "video_list_display_thumbnails",
    "video_recording_session_active", "video_start_standard_recording", "video_start_dashcam_from_settings",
    "video_dashcam_snapshot", "video_stop_dashcam_recording", "video_dashcam_cache_stats",
    "video_dashcam_cache_clear", "oauth_login", "oauth_logout", "oauth_get_user", "oauth_is_authenticated",
    "oauth_ensure_valid", "oauth_get_base_url", "oauth_check_pending", "oauth_callback", "desktop_api_profile",
    "desktop_api_uploads", "desktop_api_analytics", "desktop_api_download_cloud_media", "backup_export",
    "diagnostics_export_logs", "backup_import_analyze", "backup_import_commit", "backup_reset_settings",
    "updates_check", "updates_badge_state", "updates_get_context", "updates_download_install",
    "updates_download_cancel",
    "shortcuts_validate", "shortcuts_registration_status", "region_overlay_open", "region_overlay_get_init",
    "region_overlay_cancel", "region_overlay_complete", "region_overlay_show", "monitor_picker_open",
    "monitor_picker_get_init", "monitor_picker_save", "monitor_picker_cancel", "monitor_picker_show",
    "monitor_picker_debug_probe", "capture_preview_dismiss", "capture_preview_open_main",
    "capture_file_exists_respond", "i18n_list_locales", "i18n_load_locale", "i18n_load_grammar",
    "i18n_resolve_auto_locale", "markdown_to_html", "shell_open_external", "clipboard_write_text",
    "discord_rpc_probe", "captures_sync_status", "captures_sync_run", "captures_sync_cancel",
    "captures_transfer_cancel", "get_data_directory",
    "thumbnail_cache_load", "thumbnail_cache_save", "get_app_config"};

// The commands that the capture windows' own scripts call.
const Names kOverlayAppCommands = {
    "capture_preview_dismiss", "capture_preview_open_main", "monitor_picker_cancel", "monitor_picker_get_init",
    "monitor_picker_save",     "monitor_picker_show",       "region_overlay_cancel", "region_overlay_complete",
    "region_overlay_get_init", "region_overlay_show"};

// The main window's commands share a single record, while each capture-window command gets a
// record of its own that add_allows can name. There are no deny records and no default set, so
// asking this catalogue for "default" is an error.
Catalogue app_catalogue() {
  Catalogue c;
  PermissionRecord main{"allow-main-window-commands", {}, {}, {}, {}};
  for (const char* cmd : kAppCommands) main.allowed_commands.emplace_back(cmd);
  c.permissions[main.identifier] = main;
  for (const char* cmd : kOverlayAppCommands) c.permissions[allow_id(cmd)] = {allow_id(cmd), {cmd}, {}, {}, {}};
  return c;
}

// These names serve twice in window_catalogue: they form the default set, and they start the list
// of commands that get allow and deny records.
const Names kWindowDefaults = {
    "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
    "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
    "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
    "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
    "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"};

Catalogue window_catalogue() {
  // Starting from the defaults ensures that each member of the default set has a matching record;
  // the commands added below have records but must be granted by name.
  std::vector<const char*> all(kWindowDefaults.begin(), kWindowDefaults.end());
  for (const char* cmd :
       {"center", "close", "create", "destroy", "hide", "maximize", "minimize", "request_user_attention",
        "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count",
        "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
        "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled",
        "set_focus", "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events",
        "set_max_size", "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon",
        "set_position", "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen",
        "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
        "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
        "start_resize_dragging", "toggle_maximize", "unmaximize", "unminimize"}) {
    all.push_back(cmd);
  }
  // With no commands passed, this call creates just the default set. The loop below fills in the
  // records, which works because set members are looked up by name at expansion and not when the
  // set is built.
  Catalogue c = pairs_catalogue({}, kWindowDefaults);
  for (const char* cmd : all) {
    std::string id = hyphenated(cmd);
    c.permissions["allow-" + id] = PermissionRecord{"allow-" + id, {cmd}, {}, {}, {}};
    c.permissions["deny-" + id] = PermissionRecord{"deny-" + id, {}, {cmd}, {}, {}};
  }
  return c;
}

const Names kMenuCommands = {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items",
                             "new", "popup", "prepend", "remove", "remove_at", "set_accelerator",
                             "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
                             "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                             "set_text", "text"};
const Names kTrayCommands = {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                             "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                             "set_visible", "set_icon_with_as_template"};
const Names kNotificationCommands = {
    "batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
    "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
    "register_listener", "remove_active", "request_permission", "show"};
const Names kFsCommands = {
    "copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read", "read_dir",
    "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "remove", "rename",
    "seek", "size", "stat", "truncate", "unwatch", "watch", "write", "write_file", "write_text_file"};

// The key "path" marks file-system patterns, as "url" does for links. The "$" names are stored as
// written; nothing in this code replaces them with real folders.
std::vector<ScopeEntry> paths(Names patterns) {
  std::vector<ScopeEntry> out;
  for (const char* p : patterns) out.push_back({"path", p});
  return out;
}

// The main window may list and read under all four roots, while its entries for writing, creating,
// removing, checking existence and making folders carry only the two in kWritingPaths.
const Names kReadingPaths = {"$PICTURES/**", "$APPDATA/**", "$APPLOCALDATA/**", "$DOCUMENT/**"};
const Names kWritingPaths = {"$APPDATA/**", "$APPLOCALDATA/**"};
const Names kAppFolders = {"$APPCONFIG/**", "$APPDATA/**", "$APPLOCALDATA/**", "$APPCACHE/**", "$APPLOG/**"};

Catalogue fs_catalogue() {
  // No default set is requested because this catalogue assigns its own below, made of scoped
  // records and a nested set instead of plain allow records.
  Catalogue c = pairs_catalogue(kFsCommands, {}, false);
  // Writing a file also needs the handle commands.
  c.permissions["allow-write-file"].allowed_commands = {"write_file", "open", "write"};
  c.permissions["create-app-specific-dirs"] = {"create-app-specific-dirs", {"mkdir"}, {}, paths(kAppFolders), {}};
  c.permissions["read-app-specific-dirs-recursive"] = {
      "read-app-specific-dirs-recursive",
      {"read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "exists",
       "stat", "lstat", "fstat"},
      {},
      paths(kAppFolders),
      {}};
  // A record with a scope but no commands grants no call. When it is expanded,
  // resolve_command_grants puts its patterns in the scope lists of the whole "fs" catalogue.
  c.permissions["deny-webview-data-linux"] = {
      "deny-webview-data-linux", {}, {}, {}, paths({"$APPLOCALDATA/**"})};
  // Sets may contain sets: "default" names "deny-default", which expand looks up in this map and
  // replaces with the single record it lists.
  c.sets["deny-default"] = {"deny-default", "", {"deny-webview-data-linux"}};
  c.default_set = PermissionSet{"default", "", {"create-app-specific-dirs", "read-app-specific-dirs-recursive",
                                                "deny-default"}};
  return c;
}

Catalogue opener_catalogue() {
  Catalogue c = pairs_catalogue({"open_path", "open_url", "reveal_item_in_dir"}, {});
  // This record has no commands either, so on expansion its four URL patterns join the scope of
  // the "opener" catalogue instead of one command's scope.
  c.permissions["allow-default-urls"] = {
      "allow-default-urls", {}, {}, std::vector<ScopeEntry>{{"url", "mailto:*"}, {"url", "tel:*"},
                                                            {"url", "http://*"}, {"url", "https://*"}},
      {}};
  // This overwrites the empty default set that pairs_catalogue has just made.
  c.default_set = PermissionSet{"default", "", {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}};
  return c;
}

PermissionCatalogue build_catalogue() {
  PermissionCatalogue cat;
  Catalogue core;
  // "core" has no permissions of its own. Each member names another catalogue's default set, so
  // every prefix here needs an entry in cat under exactly that key, such as "core:path"; a missing
  // one makes the resolving fail.
  core.default_set = PermissionSet{
      "default", "",
      {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
       "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
       "core:tray:default"}};
  cat["core"] = std::move(core);
  cat["core:app"] = pairs_catalogue(
      {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
       "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
       "set_dock_visibility", "shell_version", "supports_multiple_windows", "version"},
      {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener",
       "supports_multiple_windows"});
  cat["core:event"] = pairs_catalogue({"emit", "emit_to", "listen", "unlisten"}, {"listen", "unlisten", "emit", "emit_to"});
  Names image = {"from_bytes", "from_path", "new", "rgba", "size"};
  cat["core:image"] = pairs_catalogue(image, image);
  cat["core:menu"] = pairs_catalogue(kMenuCommands, kMenuCommands);
  Names path = {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"};
  cat["core:path"] = pairs_catalogue(path, path);
  cat["core:resources"] = pairs_catalogue({"close"}, {"close"});
  cat["core:tray"] = pairs_catalogue(kTrayCommands, kTrayCommands);
  cat["core:webview"] = pairs_catalogue(
      {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
       "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
       "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
       "webview_hide", "webview_position", "webview_show", "webview_size"},
      {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"});
  cat["core:window"] = window_catalogue();
  Names autostart = {"disable", "enable", "is_enabled"};
  cat["autostart"] = pairs_catalogue(autostart, autostart);
  cat["clipboard-manager"] = pairs_catalogue(
      {"clear", "read_image", "read_text", "write_html", "write_image", "write_text"}, {});
  cat["deep-link"] = pairs_catalogue({"get_current", "is_registered", "register", "unregister"}, {"get_current"});
  cat["dialog"] = pairs_catalogue({"message", "open", "save"}, {"message", "save", "open"});
  cat["fs"] = fs_catalogue();
  cat["global-shortcut"] = pairs_catalogue({"is_registered", "register", "register_all", "unregister",
                                            "unregister_all"},
                                           {});
  cat["notification"] = pairs_catalogue(kNotificationCommands, kNotificationCommands);
  cat["opener"] = opener_catalogue();
  cat["os"] = pairs_catalogue({"arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform",
                               "version"},
                              {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"});
  cat["process"] = pairs_catalogue({"exit", "restart"}, {"exit", "restart"});
  cat["shell"] = pairs_catalogue({"execute", "kill", "open", "spawn", "stdin_write"}, {"open"});
  Names updater = {"check", "download", "download_and_install", "install"};
  cat["updater"] = pairs_catalogue(updater, updater);
  cat[kAppCatalogueKey] = app_catalogue();
  return cat;
}

// Build inputs: which windows get which permissions.
struct CapabilityEntry {
  std::string catalogue;
  std::string identifier;
  std::vector<ScopeEntry> allowed_scope;
};

// All windows in one capability get all of its entries. To give one window more than the others,
// it needs a capability of its own, and a label may appear in several, since their grants add up.
struct Capability {
  std::vector<std::string> windows;
  std::vector<CapabilityEntry> entries;
};

// These entries carry no scope of their own. Each command must have an "allow-" record in the
// named catalogue, or resolving fails.
void add_allows(std::vector<CapabilityEntry>& out, const std::string& catalogue, Names commands) {
  for (const char* cmd : commands) out.push_back({catalogue, allow_id(cmd), {}});
}

std::vector<Capability> capabilities() {
  // The order of capabilities and of their entries sets the numbering of scope ids and the order
  // of grants under a key, and so the order of the scopes that check_command returns.
  Capability main{{"main"}, {{"core", "default", {}}}};
  add_allows(main.entries, "core:window",
             {"center", "close", "hide", "maximize", "minimize", "set_always_on_top", "set_decorations",
              "set_position", "set_progress_bar", "set_size", "set_skip_taskbar", "set_title", "show",
              "start_dragging", "unmaximize", "unminimize"});
  main.entries.push_back({"autostart", "default", {}});
  add_allows(main.entries, "clipboard-manager", {"read_text", "write_text", "write_image"});
  main.entries.push_back({"deep-link", "default", {}});
  add_allows(main.entries, "dialog", {"open", "save"});
  // Scope is given per entry, so the same permission can be granted elsewhere with different paths
  // or with none.
  main.entries.push_back({"fs", "allow-read-dir", paths(kReadingPaths)});
  main.entries.push_back({"fs", "allow-read-file", paths(kReadingPaths)});
  for (const char* cmd : {"write_file", "create", "remove", "exists", "mkdir"}) {
    main.entries.push_back({"fs", allow_id(cmd), paths(kWritingPaths)});
  }
  main.entries.push_back({"notification", "default", {}});
  add_allows(main.entries, "opener", {"open_url"});
  main.entries.push_back({"os", "default", {}});
  main.entries.push_back({"process", "default", {}});
  add_allows(main.entries, "shell", {"open"});
  main.entries.push_back({"updater", "default", {}});
  main.entries.push_back({kAppCatalogueKey, "allow-main-window-commands", {}});

  Capability overlay{{"capture-preview", "monitor-picker", "region-overlay", "video-hud", "video-overlay"},
                     {{"core", "default", {}}}};
  add_allows(overlay.entries, "core:window",
             {"close", "hide", "set_always_on_top", "set_focus", "set_max_size", "set_min_size", "set_position",
              "set_size", "show"});
  add_allows(overlay.entries, "fs", {"exists", "read_file", "write_file"});
  // The list that creates these permissions in app_catalogue is reused to grant them, so a command
  // added to kOverlayAppCommands becomes callable from all five windows above.
  add_allows(overlay.entries, kAppCatalogueKey, kOverlayAppCommands);

  Capability sound{{"capture-sound-completion", "capture-sound-shutter"}, {{"core", "default", {}}}};
  add_allows(sound.entries, "core:window", {"close", "show"});
  return {main, overlay, sound};
}

// Expands one entry into its permission records (a set stands for its members).
Status expand(const PermissionCatalogue& cat, const std::string& catalogue_key, const std::string& identifier,
              std::vector<std::pair<std::string, const PermissionRecord*>>& out, int depth = 0) {
  // Depths 0 to 16 are accepted and 17 is an error, so a set that contains itself ends in a
  // failure and not in endless recursion. The present data is shallow: "core" default is at 0,
  // "core:window" default at 1 and "allow-title" at 2.
  if (depth > 16) return AppError::other("permission sets nest too deeply at " + identifier);
  auto c = cat.find(catalogue_key);
  if (c == cat.end()) return AppError::other("unknown permission catalogue " + catalogue_key);
  const Catalogue& catalogue = c->second;
  const PermissionSet* set = nullptr;
  // "default" is tested first and refers only to default_set, so a set or permission stored under
  // that name in the maps would not be found. After that a named set wins over a permission with
  // the same identifier.
  if (identifier == "default") {
    if (!catalogue.default_set) return AppError::other(catalogue_key + " has no default set");
    set = &*catalogue.default_set;
  } else if (auto s = catalogue.sets.find(identifier); s != catalogue.sets.end()) {
    set = &s->second;
  }
  if (set == nullptr) {
    auto p = catalogue.permissions.find(identifier);
    if (p == catalogue.permissions.end()) {
      return AppError::other("unknown permission " + catalogue_key + ":" + identifier);
    }
    // The record is held by pointer into the catalogue, so the catalogue must outlive the output
    // and stay unchanged while it is in use. The key goes with it because a set can lead to
    // another catalogue, whose name is needed for the command key.
    out.emplace_back(catalogue_key, &p->second);
    return {};
  }
  for (const std::string& member : set->members) {
    // The last colon is the separator because catalogue keys contain colons too:
    // "core:window:default" splits into "core:window" and "default". A member without a colon
    // stays in the current catalogue.
    auto colon = member.rfind(':');
    std::string member_catalogue = colon == std::string::npos ? catalogue_key : member.substr(0, colon);
    std::string member_id = colon == std::string::npos ? member : member.substr(colon + 1);
    if (auto st = expand(cat, member_catalogue, member_id, out, depth + 1); !st) return st;
  }
  return {};
}

bool label_matches(std::string_view pattern, std::string_view label) {
  // Glob with '*' and '?'; our labels are plain, so this is mostly equality.
  if (pattern.empty()) return label.empty();
  if (pattern.front() == '*') {
    // The bound includes label.size() so that '*' can also match nothing: "video-*" accepts
    // "video-hud" and also "video-", where the rest of the pattern and the rest of the label are
    // both empty.
    for (std::size_t i = 0; i <= label.size(); ++i) {
      if (label_matches(pattern.substr(1), label.substr(i))) return true;
    }
    return false;
  }
  // Past this point the pattern still needs one character, which '?' or a literal must take from
  // the label. Without this test label.front() would be called on an empty view.
  if (label.empty()) return false;
  if (pattern.front() != '?' && pattern.front() != label.front()) return false;
  return label_matches(pattern.substr(1), label.substr(1));
}

bool grant_matches(const CommandGrant& grant, const Caller& caller) {
  // A page that is not our own matches no grant, whatever its window label, and a Remote grant
  // matches no caller.
  if (grant.context != CommandGrant::Context::Local || !caller.own_page) return false;
  return std::any_of(grant.windows.begin(), grant.windows.end(),
                     [&](const std::string& p) { return label_matches(p, caller.window_label); });
}

}  // namespace

std::string command_key(std::string_view catalogue_key, std::string_view command) {
  // Application commands are keyed by their bare name, such as "settings_get", while "core:window"
  // with "close" gives "plugin:window|close". Callers of check_command must pass keys in this
  // form.
  if (catalogue_key == kAppCatalogueKey) return std::string(command);
  std::string_view module = catalogue_key;
  if (module.starts_with("core:")) module.remove_prefix(5);
  return "plugin:" + std::string(module) + "|" + std::string(command);
}

Result<CommandGrantTable> resolve_command_grants(const PermissionCatalogue& catalogue) {
  CommandGrantTable table;
  // Numbering starts at 1 and rises by one for each record that has a scope, so no two records
  // share an entry in command_scopes.
  std::uint64_t next_scope = 1;
  for (const Capability& cap : capabilities()) {
    for (const CapabilityEntry& entry : cap.entries) {
      std::vector<std::pair<std::string, const PermissionRecord*>> records;
      // The first bad name ends the whole resolution, so a caller gets either a complete table or
      // an error and no partial one.
      if (auto st = expand(catalogue, entry.catalogue, entry.identifier, records); !st) return st.error();
      for (const auto& [catalogue_key, record] : records) {
        // Records without commands are merged into one list per catalogue. That list does not
        // record which windows the capability was for.
        if (record->allowed_commands.empty() && record->denied_commands.empty()) {
          ScopeLists& scope = table.catalogue_scopes[catalogue_key];
          if (record->allowed_scope) scope.allowed.insert(scope.allowed.end(), record->allowed_scope->begin(),
                                                          record->allowed_scope->end());
          if (record->denied_scope) scope.denied.insert(scope.denied.end(), record->denied_scope->begin(),
                                                        record->denied_scope->end());
          continue;
        }
        std::optional<std::uint64_t> scope_id;
        // A scope id is made only when there is something to store. For main's "allow-read-dir"
        // the record has no scope but the entry brings four paths, so an id is made; for
        // "allow-open-url" both are empty and the grant has no scope.
        if (record->allowed_scope || record->denied_scope || !entry.allowed_scope.empty()) {
          scope_id = next_scope++;
          ScopeLists& scope = table.command_scopes[*scope_id];
          if (record->allowed_scope) scope.allowed = *record->allowed_scope;
          // The entry's patterns are added after the record's own, so an entry can widen the
          // allowed scope but cannot narrow it.
          scope.allowed.insert(scope.allowed.end(), entry.allowed_scope.begin(), entry.allowed_scope.end());
          if (record->denied_scope) scope.denied = *record->denied_scope;
        }
        CommandGrant grant{CommandGrant::Context::Local, {}, cap.windows, {}, scope_id};
        for (const std::string& cmd : record->allowed_commands) {
          // Grants for the same key add up instead of replacing each other: "plugin:window|close"
          // ends with three, one from each capability.
          table.allowed[command_key(catalogue_key, cmd)].push_back(grant);
        }
        for (const std::string& cmd : record->denied_commands) {
          table.denied[command_key(catalogue_key, cmd)].push_back(grant);
        }
      }
    }
  }
  return table;
}

const PermissionCatalogue& permission_catalogue() {
  // The static local is built on the first call, and C++ makes concurrent first calls wait for it.
  // The reference stays valid for the life of the process.
  static const PermissionCatalogue catalogue = build_catalogue();
  return catalogue;
}

const CommandGrantTable& command_grant_table() {
  static const CommandGrantTable table = [] {
    auto resolved = resolve_command_grants(permission_catalogue());
    // The inputs are literal data: a failure is a build fault and stops the start.
    if (!resolved.ok()) {
      std::fprintf(stderr, "permission tables cannot be resolved: %s\n", resolved.error().message().c_str());
      std::abort();
    }
    return std::move(resolved).value();
  }();
  return table;
}

Result<std::vector<ScopeLists>> check_command(const CommandGrantTable& table, std::string_view key,
                                              const Caller& caller) {
  auto refused = [&] { return AppError::other("Command " + std::string(key) + " not allowed by ACL"); };
  // The maps use the default comparison for std::string, so find needs a real string and not the
  // view.
  const std::string k(key);
  // Denials are checked before any allow, so one matching deny grant refuses the call however many
  // allow grants exist. A deny grant for another window has no effect on this caller.
  if (auto d = table.denied.find(k); d != table.denied.end()) {
    for (const CommandGrant& g : d->second) {
      if (grant_matches(g, caller)) return refused();
    }
  }
  auto a = table.allowed.find(k);
  if (a == table.allowed.end()) return refused();
  std::vector<ScopeLists> scopes;
  bool allowed = false;
  // The loop does not stop at the first match, because the result must hold the scope of every
  // grant that applies to the caller.
  for (const CommandGrant& g : a->second) {
    if (!grant_matches(g, caller)) continue;
    allowed = true;
    // Grants without a scope add nothing, so a successful result can be an empty list: the call is
    // allowed and no grant limits it. at() relies on each id having its entry, which
    // resolve_command_grants provides, and throws for a table built otherwise.
    if (g.scope) scopes.push_back(table.command_scopes.at(*g.scope));
  }
  // An unknown key, a denial and a lack of matching grants all give the same message, so a caller
  // cannot tell them apart.
  if (!allowed) return refused();
  return scopes;
}

}  // namespace pixtrove::config
