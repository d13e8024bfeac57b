#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/command_table.h"

namespace pixtrove {
namespace {

TEST(CommandTable, holds_84_distinct_names_two_of_them_immediate) {
  std::set<std::string_view> names;
  std::set<std::string_view> immediate;
  for (const CommandSpec& spec : command_table()) {
    names.insert(spec.name);
    if (spec.mode == CommandMode::Immediate) immediate.insert(spec.name);
  }
  EXPECT_EQ(names.size(), 84u);
  EXPECT_EQ(immediate, (std::set<std::string_view>{"get_app_config", "get_data_directory"}));
}

TEST(CommandTable, counts_commands_with_payload_arguments) {
  int with_args = 0;
  for (const CommandSpec& spec : command_table()) with_args += spec.args.empty() ? 0 : 1;
  EXPECT_EQ(with_args, 28);
}

TEST(CommandTable, lookup_is_exact_and_case_sensitive) {
  for (const CommandSpec& spec : command_table()) EXPECT_EQ(find_command_spec(spec.name), &spec);
  for (const char* name : {"Settings_get", "settings_get ", "settings", "settings_get_", "", "SETTINGS_GET",
                           "plugin:window|close"}) {
    EXPECT_EQ(find_command_spec(name), nullptr) << name;
  }
}

TEST(CommandTable, argument_order_follows_decoding_order) {
  const CommandSpec* patch = find_command_spec("settings_patch");
  ASSERT_NE(patch, nullptr);
  ASSERT_EQ(patch->args.size(), 2u);
  EXPECT_EQ(patch->args[0].key, "partial");
  EXPECT_EQ(patch->args[0].kind, ArgKind::Json);
  EXPECT_EQ(patch->args[1].key, "opts");
  EXPECT_EQ(patch->args[1].kind, ArgKind::OptionalJson);
}

}  // namespace
}  // namespace pixtrove
