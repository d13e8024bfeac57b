#pragma once
// Where the running program lies: locales, the bundled encoder, the data-directory
// override and the autostart entry are all found from it.
#include <filesystem>
#include <optional>

namespace pixtrove::platform {

// The running executable (/proc/self/exe), or none. When the file was replaced while
// running, the name it had (which now holds the new program).
std::optional<std::filesystem::path> current_executable();

// The executable named by a process's exe link (/proc/<pid>/exe), as above.
std::optional<std::filesystem::path> executable_from_link(const std::filesystem::path& link);

}  // namespace pixtrove::platform
