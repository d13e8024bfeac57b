#pragma once
// Whole-file text reads and atomic whole-file writes for the small stores and
// caches of the data directory and the locale folder.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace pixtrove {

bool is_valid_utf8(std::string_view text);

// The whole file, which must be UTF-8. Errors carry the system's text (a folder
// fails with "Is a directory").
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// Replaces the file's whole content through a temporary file in the same folder,
// flushed and renamed over it, so a reader sees the old content or the new one and
// never a part. A new file gets the given mode; an existing one keeps its own.
// Errors carry the system's text alone.
Status write_file_atomically(const std::filesystem::path& path, std::string_view content,
                             std::filesystem::perms new_file_mode = std::filesystem::perms::owner_read |
                                                                    std::filesystem::perms::owner_write);

}  // namespace pixtrove
