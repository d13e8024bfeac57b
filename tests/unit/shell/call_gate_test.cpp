// What reaches a command from a page: only names a grant allows, with arguments
// nested no deeper than any command takes.
#include <gtest/gtest.h>

#include <string>

#include "config/permission_tables.h"
#include "shell/call_gate.h"
#include "shell/invoke.h"

namespace pixtrove::shell {
namespace {

config::CommandGrantTable grants_for_main(std::initializer_list<const char*> commands) {
  config::CommandGrantTable table;
  for (const char* command : commands) {
    config::CommandGrant grant;
    grant.windows = {"main"};
    table.allowed[command].push_back(grant);
  }
  return table;
}

TEST(CallGate, a_name_without_a_grant_never_runs) {
  const auto table = grants_for_main({"settings_get", "plugin:event|emit"});
  const config::Caller main{"main", true};
  const config::Caller overlay{"region-overlay", true};
  struct Case {
    const char* key;
    config::Caller caller;
    std::string refusal;  // empty: allowed
  } cases[] = {
      {"settings_get", main, ""},
      {"plugin:event|emit", main, ""},
      // Known to the dispatcher or not, a name that no grant mentions is no command of the pages.
      {"settings_patch", main, command_not_found_text("settings_patch")},
      {"Settings_get", main, command_not_found_text("Settings_get")},
      {"settings_get", overlay, "Command settings_get not allowed by ACL"},
      {"plugin:fs|read_file", main, "Command plugin:fs|read_file not allowed by ACL"},
  };
  for (const auto& c : cases) {
    auto gate = gate_page_call(table, c.key, c.caller, "{}");
    if (c.refusal.empty()) {
      EXPECT_TRUE(gate.ok()) << c.key;
    } else {
      ASSERT_FALSE(gate.ok()) << c.key;
      EXPECT_EQ(gate.error().message(), c.refusal);
    }
  }
}

TEST(CallGate, arguments_nested_past_the_cap_are_refused_before_parsing) {
  const auto table = grants_for_main({"settings_patch"});
  const config::Caller main{"main", true};
  const std::string within = "{\"partial\":" + std::string(255, '[') + std::string(255, ']') + "}";
  EXPECT_TRUE(gate_page_call(table, "settings_patch", main, within).ok());
  // Raw text, not only what JSON.stringify makes: unclosed and far too deep.
  for (const std::string& deep : {"{\"partial\":" + std::string(256, '[') + std::string(256, ']') + "}",
                                  std::string(100000, '{'), "{\"a\":" + std::string(100000, '[')}) {
    auto gate = gate_page_call(table, "settings_patch", main, deep);
    ASSERT_FALSE(gate.ok());
    EXPECT_EQ(gate.error().message(), "Command settings_patch: arguments nested deeper than 256 levels");
  }
}

}  // namespace
}  // namespace pixtrove::shell
