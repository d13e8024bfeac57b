/*
 * Pins the command table that the dispatcher and the argument decoder rely on: how many names it
 * holds, how each listed command is run, how many commands take arguments, and how lookup behaves.
 * The counts are exact, so adding or removing a command means updating them here. The mode rows
 * decide which thread a body gets, and the last test fixes an argument order that callers can
 * observe in error messages.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "app/command_table.h"

namespace pixtrove {
namespace {

TEST(CommandTable, holds_87_distinct_names_two_of_them_immediate) {
  // A set drops repeats, so its size counts distinct names rather than table entries.
  std::set<std::string_view> names;
  std::set<std::string_view> immediate;
  for (const CommandSpec& spec : command_table()) {
    names.insert(spec.name);
    if (spec.mode == CommandMode::Immediate) immediate.insert(spec.name);
  }
  EXPECT_EQ(names.size(), 87u);
  // Comparing whole sets also fails when some further command becomes Immediate, not just when one
  // of these two stops being so.
  EXPECT_EQ(immediate, (std::set<std::string_view>{"get_app_config", "get_data_directory"}));
}

// A command that waits on a person, the network or a child must not take a quick
// thread; the quick commands a page polls must not queue behind those that wait.
TEST(CommandTable, commands_that_wait_outside_the_app_run_on_the_waiting_lane) {
  const std::pair<std::string_view, CommandMode> cases[] = {
      {"dialog_select_folder", CommandMode::Waiting},
      {"backup_export", CommandMode::Waiting},
      {"diagnostics_export_logs", CommandMode::Waiting},
      {"backup_import_analyze", CommandMode::Waiting},
      {"backup_reset_settings", CommandMode::Waiting},
      {"desktop_api_uploads", CommandMode::Waiting},
      {"captures_sync_status", CommandMode::Waiting},
      {"captures_sync_run", CommandMode::Waiting},
      {"updates_check", CommandMode::Waiting},
      {"updates_download_install", CommandMode::Waiting},
      {"discord_rpc_probe", CommandMode::Waiting},
      {"region_overlay_complete", CommandMode::Waiting},
      {"monitor_picker_save", CommandMode::Waiting},
      {"settings_get", CommandMode::Task},
      {"settings_patch", CommandMode::Task},
      {"captures_history_get", CommandMode::Task},
      {"region_overlay_open", CommandMode::Waiting},  // may refresh the session first
      {"region_overlay_get_init", CommandMode::Task},
      {"captures_sync_cancel", CommandMode::Task},
      // Queues or cancels at once, in the order the page called.
      {"captures_transfer_cancel", CommandMode::Inline},
      {"desktop_api_download_cloud_media", CommandMode::Inline},
      {"updates_download_cancel", CommandMode::Task},
  };
  for (const auto& [name, mode] : cases) {
    const CommandSpec* spec = find_command_spec(name);
    // Stops the test before the null pointer would be read for its mode.
    ASSERT_NE(spec, nullptr) << name;
    EXPECT_EQ(spec->mode, mode) << name;
  }
}

TEST(CommandTable, counts_commands_with_payload_arguments) {
  int with_args = 0;
  // Adds one per command, not per argument: settings_patch has two arguments and still counts
  // once.
  for (const CommandSpec& spec : command_table()) with_args += spec.args.empty() ? 0 : 1;
  EXPECT_EQ(with_args, 29);
}

TEST(CommandTable, lookup_is_exact_and_case_sensitive) {
  // Addresses are compared, not contents. If two entries shared a name, the lookup could return
  // just one of them and the other would fail here, which the count of distinct names does not
  // reveal.
  for (const CommandSpec& spec : command_table()) EXPECT_EQ(find_command_spec(spec.name), &spec);
  // Near misses of a real name: changed case, a trailing space, a prefix, an extra character and
  // the empty string. Lookup neither trims nor folds case.
  for (const char* name : {"Settings_get", "settings_get ", "settings", "settings_get_", "", "SETTINGS_GET",
                           "plugin:window|close"}) {
    EXPECT_EQ(find_command_spec(name), nullptr) << name;
  }
}

TEST(CommandTable, argument_order_follows_decoding_order) {
  const CommandSpec* patch = find_command_spec("settings_patch");
  ASSERT_NE(patch, nullptr);
  // The size is asserted first so that the indexing below stays within the list.
  ASSERT_EQ(patch->args.size(), 2u);
  EXPECT_EQ(patch->args[0].key, "partial");
  // Json makes the key required, although null is an accepted value; OptionalJson lets the key be
  // absent. With partial first, a raw-bytes payload is reported against partial.
  EXPECT_EQ(patch->args[0].kind, ArgKind::Json);
  EXPECT_EQ(patch->args[1].key, "opts");
  EXPECT_EQ(patch->args[1].kind, ArgKind::OptionalJson);
}

}  // namespace
}  // namespace pixtrove
