#pragma once
// A damaged store is never repaired or replaced in place: it is renamed beside
// itself, "<name>.damaged-<UTC time>", so nothing of it is lost.
#include <filesystem>

#include "core/result.h"

namespace pixtrove {

// The new name; never over another file.
Result<std::filesystem::path> set_aside_damaged_file(const std::filesystem::path& file);

}  // namespace pixtrove
