#pragma once
// A store that cannot be read is never repaired or replaced in place: it is renamed
// beside itself, "<name>.<why>-<UTC time>" ("damaged" or "too-large"), so nothing of
// it is lost and its name says what was wrong with it.
#include <filesystem>

#include "core/result.h"

namespace pixtrove {

enum class SetAsideReason { Damaged, TooLarge };

// The new name; never over another file.
Result<std::filesystem::path> set_aside_file(const std::filesystem::path& file, SetAsideReason reason);

}  // namespace pixtrove
