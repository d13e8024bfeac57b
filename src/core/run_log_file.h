#pragma once
// This run's log file, which the retention of old logs must never remove.
#include <filesystem>
#include <optional>

namespace pixtrove::log {

// The file that open_run_log_file made for this run; nothing before that, or when
// none could be made.
std::optional<std::filesystem::path> run_log_file();

}  // namespace pixtrove::log
