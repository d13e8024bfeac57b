#pragma once
// The per-user base folders of the XDG rules. A variable counts only when it holds
// an absolute path (the rules treat a relative one as unset); the fallbacks lie
// under an absolute $HOME. Nothing is created here.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace pixtrove::platform {

// Reads one environment variable; tests and callers with their own rules pass another.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// $name when it holds an absolute path, else nothing.
std::optional<std::filesystem::path> absolute_env_dir(const char* name, const EnvLookup& env = process_env);
// $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> xdg_config_home(const EnvLookup& env = process_env);
// $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> xdg_data_home(const EnvLookup& env = process_env);
// $XDG_RUNTIME_DIR; it has no fallback of its own.
std::optional<std::filesystem::path> xdg_runtime_dir(const EnvLookup& env = process_env);

}  // namespace pixtrove::platform
