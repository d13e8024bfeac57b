/*
 * Resolves the XDG base directories through a lookup function passed in by the caller; process_env
 * is one that reads the real environment. The config and data directories fall back to a path
 * below HOME, the runtime directory to nothing. No path is checked on disk.
 */
#include "platform/xdg_dirs.h"

#include <cstdlib>

namespace pixtrove::platform {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> env_dir_or_below_home(const char* name, const char* below_home, const EnvLookup& env) {
  if (auto dir = absolute_env_dir(name, env)) return dir;
  if (auto home = absolute_env_dir("HOME", env)) return *home / below_home;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> absolute_env_dir(const char* name, const EnvLookup& env) {
  const auto value = env(name);
  // Empty and relative values count as unset: XDG_CONFIG_HOME=conf with HOME=/home/u gives
  // /home/u/.config.
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return fs::path(*value);
}

std::optional<fs::path> xdg_config_home(const EnvLookup& env) {
  return env_dir_or_below_home("XDG_CONFIG_HOME", ".config", env);
}

std::optional<fs::path> xdg_data_home(const EnvLookup& env) {
  return env_dir_or_below_home("XDG_DATA_HOME", ".local/share", env);
}

std::optional<fs::path> xdg_runtime_dir(const EnvLookup& env) { return absolute_env_dir("XDG_RUNTIME_DIR", env); }

}  // namespace pixtrove::platform
