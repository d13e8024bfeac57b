/*
 * Checks how the three XDG directory lookups choose between their own variable and a fallback
 * below HOME. Each table row becomes an environment through env_of, so the lookups are handed
 * their variables instead of depending on those of the test process.
 */
#include "platform/xdg_dirs.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using pixtrove::platform::EnvLookup;
namespace fs = std::filesystem;

EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The lambda owns the map, so the lookup may outlive the argument. A missing name gives nullopt,
  // while a variable set to nothing gives an empty string.
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(XdgDirs, absolute_variables_win_and_relative_or_empty_ones_fall_back_below_home) {
  // In the third row "rel" and the empty value give way to /h/.config and /h/.local/share, but
  // "run" has no fallback and yields nullopt. A relative HOME counts as none.
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<fs::path> config, data, runtime;
  } cases[] = {
      {{{"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}, {"XDG_RUNTIME_DIR", "/r"}, {"HOME", "/h"}},
       "/c", "/d", "/r"},
      {{{"HOME", "/h"}}, "/h/.config", "/h/.local/share", std::nullopt},
      {{{"XDG_CONFIG_HOME", "rel"}, {"XDG_DATA_HOME", ""}, {"XDG_RUNTIME_DIR", "run"}, {"HOME", "/h"}},
       "/h/.config", "/h/.local/share", std::nullopt},
      {{{"HOME", "home"}}, std::nullopt, std::nullopt, std::nullopt},
      {{}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const EnvLookup env = env_of(c.env);
    const std::string label = c.env.count("HOME") ? c.env.at("HOME") : "(no HOME)";
    EXPECT_EQ(pixtrove::platform::xdg_config_home(env), c.config) << label;
    EXPECT_EQ(pixtrove::platform::xdg_data_home(env), c.data) << label;
    EXPECT_EQ(pixtrove::platform::xdg_runtime_dir(env), c.runtime) << label;
  }
}

}  // namespace
