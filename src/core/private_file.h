#pragma once
// Whole-file writes of the user's private files (settings, keys) that a crash can
// never leave half done: the bytes go to a temporary file with an unguessable name
// in the same folder, are flushed to disk and then take the target's name in one
// step. The file is 0600 whatever it was before; errors are input/output errors.
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace pixtrove {

enum class IfExists {
  Replace,  // the new content replaces the file
  Keep,     // an existing file stays as it is (and that is no error)
};

Status write_private_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                     IfExists if_exists = IfExists::Replace);

}  // namespace pixtrove
