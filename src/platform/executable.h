#pragma once
// Where the running program lies: locales, the bundled encoder, the data-directory
// override and the autostart entry are all found from it.
#include <filesystem>
#include <optional>

namespace pixtrove::platform {

// The running executable (/proc/self/exe), or none.
std::optional<std::filesystem::path> current_executable();

}  // namespace pixtrove::platform
