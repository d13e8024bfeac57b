#pragma once
// The user's known folders (XDG user directories).
#include <filesystem>
#include <optional>

namespace pixtrove::platform {

enum class KnownFolder { Pictures, Videos, Documents };

// The folder as the desktop names it (user-dirs.dirs, else the usual folder under
// the home folder), or nothing when it cannot be determined. Never created here.
std::optional<std::filesystem::path> known_folder(KnownFolder folder);

}  // namespace pixtrove::platform
