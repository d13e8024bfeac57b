#pragma once
// A program started apart from us: in its own session, not our child, so it keeps
// running after we exit. Used by the update's restart.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace pixtrove::platform {

// Starts `program` with `args` detached (double fork, new session, standard
// streams on the null device) and the settled environment plus `extra_environment`
// ("NAME=value" entries), and answers its process id once it has been executed; an
// error with the system's text when it could not be.
Result<int> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& extra_environment = {});

// Returns once the process `pid` (not necessarily our child) has ended, or after `bound`.
void wait_for_process_end(int pid, std::chrono::milliseconds bound);

}  // namespace pixtrove::platform
