/*
 * The tests read the resolved grant table and the check made against it: which window may call
 * which command, which file scopes come with the permission and how a refusal is worded. Plugin
 * commands have keys of the form plugin:name|command, application commands go by their bare name.
 * The table is only read, so the tests need no set-up and no order. Expected counts and window
 * lists are written out by hand, so a changed permission has to be repeated here on purpose.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_table.h"
#include "config/permission_tables.h"

namespace pixtrove::config {
namespace {

const CommandGrantTable& table() { return command_grant_table(); }

// This keeps only the yes or no and drops the scopes that come with a granted call. Passing false
// for own_page stands for a foreign page loaded in that window.
bool allowed(std::string_view key, std::string_view window, bool own_page = true) {
  return check_command(table(), key, Caller{window, own_page}).ok();
}

const std::vector<std::string> kOverlayWindows = {"capture-preview", "monitor-picker", "region-overlay", "video-hud",
                                                  "video-overlay"};
// The sound windows are kept apart from the overlays because they hold fewer grants, for example
// no hiding and no file reading.
const std::vector<std::string> kSoundWindows = {"capture-sound-completion", "capture-sound-shutter"};

// The 87 application commands are what remains of 247 keys after the 160 that begin with plugin:
// are taken away.
TEST(PermissionTables, resolve_to_247_keys_of_which_87_application_commands) {
  int plugin_keys = 0;
  for (const auto& [key, grants] : table().allowed) {
    plugin_keys += key.starts_with("plugin:") ? 1 : 0;
    // A key without grants would allow nobody, so it has no place in the table of allowed
    // commands.
    EXPECT_FALSE(grants.empty()) << key;
  }
  EXPECT_EQ(table().allowed.size(), 247u);
  EXPECT_EQ(plugin_keys, 160);
  EXPECT_TRUE(table().denied.empty());
  EXPECT_TRUE(table().catalogue_scopes.empty());
  // A key missing from the table is refused to every window, so each command the application
  // offers needs an entry here.
  for (const CommandSpec& spec : command_table()) {
    EXPECT_TRUE(table().allowed.count(std::string(spec.name))) << spec.name;
  }
}

TEST(PermissionTables, file_system_scopes_of_the_main_window) {
  // Reading reaches the pictures and documents folders in addition to the two application folders
  // that writing is limited to.
  const std::vector<ScopeEntry> reading = {{"path", "$PICTURES/**"}, {"path", "$APPDATA/**"},
                                           {"path", "$APPLOCALDATA/**"}, {"path", "$DOCUMENT/**"}};
  const std::vector<ScopeEntry> writing = {{"path", "$APPDATA/**"}, {"path", "$APPLOCALDATA/**"}};
  // The size is asserted first because the loop looks up each id with at, which throws when one is
  // missing.
  ASSERT_EQ(table().command_scopes.size(), 7u);
  // The ids count from 1. The first two carry the reading list and ids 3 to 7 the writing list.
  for (std::uint64_t id = 1; id <= 7; ++id) {
    const ScopeLists& s = table().command_scopes.at(id);
    EXPECT_EQ(s.allowed, id <= 2 ? reading : writing) << id;
    EXPECT_TRUE(s.denied.empty());
  }
  auto read = check_command(table(), "plugin:fs|read_file", Caller{"main", true});
  ASSERT_TRUE(read.ok());
  // The assertion also guards the index below, which is not checked by itself.
  ASSERT_EQ(read.value().size(), 1u);
  EXPECT_EQ(read.value()[0].allowed, reading);
  auto write = check_command(table(), "plugin:fs|write", Caller{"main", true});
  ASSERT_TRUE(write.ok());
  EXPECT_EQ(write.value().at(0).allowed, writing);
  // The overlay windows may read files but bring no scope of their own.
  auto overlay_read = check_command(table(), "plugin:fs|read_file", Caller{"region-overlay", true});
  ASSERT_TRUE(overlay_read.ok());
  EXPECT_TRUE(overlay_read.value().empty());
}

struct AclCase {
  const char* key;
  std::vector<std::string> allowed_windows;  // every other known window is refused
};

// A window left out of this list is not tested for refusals, so a new window label belongs here
// too.
const std::vector<std::string> kAllWindows = {"main",      "capture-preview", "monitor-picker",
                                              "region-overlay", "video-hud", "video-overlay",
                                              "capture-sound-completion", "capture-sound-shutter"};

// The first list is taken by value and extended, so the caller's list stays as it was.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each key is tried from all eight windows, so a grant too many fails just like one too few. An
// empty list means refused everywhere, which covers keys nobody was granted, an unknown plugin and
// a command name in the wrong case.
TEST(PermissionTables, grants_by_window) {
  // This gives six windows, main and the five overlays; the next line adds the two sound windows
  // to make eight.
  const auto overlay_and_main = with({"main"}, kOverlayWindows);
  const auto everyone = with(overlay_and_main, kSoundWindows);
  const std::vector<AclCase> cases = {
      {"region_overlay_complete", overlay_and_main},
      {"region_overlay_cancel", overlay_and_main},
      {"monitor_picker_save", overlay_and_main},
      {"capture_preview_open_main", overlay_and_main},
      {"region_overlay_open", {"main"}},
      {"monitor_picker_open", {"main"}},
      {"monitor_picker_debug_probe", {"main"}},
      {"settings_get", {"main"}},
      {"get_app_config", {"main"}},
      {"plugin:window|close", everyone},
      {"plugin:window|show", everyone},
      {"plugin:window|is_maximized", everyone},
      {"plugin:event|listen", everyone},
      {"plugin:event|emit", everyone},
      {"plugin:path|join", everyone},
      {"plugin:window|hide", overlay_and_main},
      {"plugin:window|set_position", overlay_and_main},
      {"plugin:fs|read_file", overlay_and_main},
      {"plugin:window|set_focus", kOverlayWindows},
      {"plugin:window|set_min_size", kOverlayWindows},
      {"plugin:window|set_max_size", kOverlayWindows},
      {"plugin:window|minimize", {"main"}},
      {"plugin:window|start_dragging", {"main"}},
      {"plugin:opener|open_url", {"main"}},
      {"plugin:shell|open", {"main"}},
      {"plugin:dialog|open", {"main"}},
      {"plugin:fs|read_dir", {"main"}},
      {"plugin:dialog|message", {}},
      {"plugin:clipboard-manager|read_image", {}},
      {"plugin:fs|read_text_file", {}},
      {"plugin:global-shortcut|register", {}},
      {"plugin:global-shortcut|unregister_all", {}},
      {"plugin:os|hostname", {}},
      {"plugin:persisted-scope|save", {}},
      {"plugin:no-such-plugin|anything", {}},
      {"plugin:window|create", {}},
      {"settings_Get", {}},
  };
  for (const AclCase& c : cases) {
    for (const std::string& window : kAllWindows) {
      bool expected = std::find(c.allowed_windows.begin(), c.allowed_windows.end(), window) != c.allowed_windows.end();
      EXPECT_EQ(allowed(c.key, window), expected) << c.key << " from " << window;
    }
  }
}

TEST(PermissionTables, unknown_windows_and_foreign_pages_may_call_nothing) {
  for (const char* key : {"settings_get", "plugin:event|listen", "plugin:window|close", "get_app_config"}) {
    // This shows that the key is granted to main, so the refusals that follow come from the
    // foreign page or the window label and not from a missing grant.
    EXPECT_TRUE(allowed(key, "main")) << key;
    EXPECT_FALSE(allowed(key, "main", false)) << key;
    // The labels extend main, change its case or leave it empty, so prefix matching or ignoring
    // case would let some of them through.
    for (const char* window : {"main2", "mainx", "Main", "", "main-window", "region-overlay-2"}) {
      EXPECT_FALSE(allowed(key, window)) << key << " from " << window;
    }
  }
}

// The overlay windows hold this grant and main does not, so the key exists and the refusal
// concerns the calling window.
TEST(PermissionTables, refusal_names_the_key_as_called) {
  auto refused = check_command(table(), "plugin:window|set_focus", Caller{"main", true});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Command plugin:window|set_focus not allowed by ACL");
}

TEST(PermissionTables, every_set_member_of_the_catalogue_resolves) {
  // A dangling member would make the whole resolution fail for whoever used it.
  const PermissionCatalogue& cat = permission_catalogue();
  EXPECT_EQ(cat.size(), 23u);
  for (const auto& [key, catalogue] : cat) {
    // The pointers refer into the catalogue itself, which is held by reference and not changed
    // while they are used.
    std::vector<const PermissionSet*> sets;
    // The default set is stored apart from the named sets, so it has to be added for its members
    // to be checked too.
    if (catalogue.default_set) sets.push_back(&*catalogue.default_set);
    for (const auto& [id, set] : catalogue.sets) sets.push_back(&set);
    for (const PermissionSet* set : sets) {
      for (const std::string& member : set->members) {
        // The split is at the last colon because a catalogue key may contain one itself:
        // core:window:default gives core:window and default. A member without a colon belongs to
        // the catalogue it is listed in.
        auto colon = member.rfind(':');
        std::string member_cat = colon == std::string::npos ? key : member.substr(0, colon);
        std::string member_id = colon == std::string::npos ? member : member.substr(colon + 1);
        // The lookup below throws for an unknown catalogue, so the test stops here with the
        // member's name instead.
        ASSERT_TRUE(cat.count(member_cat)) << member;
        const Catalogue& target = cat.at(member_cat);
        // A member may name a single permission or another set. The word default also resolves
        // through the separate default set, but only if that catalogue has one.
        bool found = target.permissions.count(member_id) || target.sets.count(member_id) ||
                     (member_id == "default" && target.default_set);
        EXPECT_TRUE(found) << key << " -> " << member;
      }
    }
  }
}

// Only the core: part is removed; other plugin names stay whole. The application's own catalogue
// adds neither a prefix nor a bar, so its commands keep their bare names.
TEST(PermissionTables, command_keys_drop_the_core_prefix) {
  EXPECT_EQ(command_key("core:window", "set_focus"), "plugin:window|set_focus");
  EXPECT_EQ(command_key("clipboard-manager", "read_text"), "plugin:clipboard-manager|read_text");
  EXPECT_EQ(command_key(kAppCatalogueKey, "settings_get"), "settings_get");
}

}  // namespace
}  // namespace pixtrove::config
