#pragma once
// The one process-wide logger. Its level filter comes from PIXTROVE_LOG (default
// "info"; comma-separated directives, each a level or "target=level"), its colour
// from PIXTROVE_LOG_STYLE ("always", "never", anything else automatic). Every record
// carries the module path of its source as target.
#include <spdlog/fmt/fmt.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pixtrove::log {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

// Installs the logger from the environment. Call once, first thing in the process.
void init_from_env();
// Installs the logger from explicit values (tests).
void init(std::string_view filter, std::string_view colour);

// From now on every record also goes to a new file of this run in `folder`
// ("pixtrove-<UTC time>.log", 0600; the folder is made 0700), with the same filter
// and layout. Gives the file's path, or nothing when it could not be made.
std::optional<std::filesystem::path> open_run_log_file(const std::filesystem::path& folder);

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

// Ends the process at once with status 101 after writing "fatal error: <message>"
// to standard error, whatever the filter says. For start-up failures that leave
// nothing to carry on with.
[[noreturn]] void fatal_exit(std::string_view message);

template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  if (enabled(target, Level::Trace)) write(target, Level::Trace, fmt::format(f, std::forward<Args>(a)...));
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  if (enabled(target, Level::Debug)) write(target, Level::Debug, fmt::format(f, std::forward<Args>(a)...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  if (enabled(target, Level::Info)) write(target, Level::Info, fmt::format(f, std::forward<Args>(a)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  if (enabled(target, Level::Warn)) write(target, Level::Warn, fmt::format(f, std::forward<Args>(a)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  if (enabled(target, Level::Error)) write(target, Level::Error, fmt::format(f, std::forward<Args>(a)...));
}

}  // namespace pixtrove::log
