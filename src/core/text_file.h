#pragma once
// Whole-file text reads for the caches of the data directory and the locale folder.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace pixtrove {

bool is_valid_utf8(std::string_view text);

// The whole file, which must be UTF-8. Errors carry the system's text (a folder
// fails with "Is a directory").
Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace pixtrove
