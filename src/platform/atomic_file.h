#pragma once
// Whole-file writes that a crash can never leave half done: the bytes go to a
// temporary file with an unguessable name in the same folder, are flushed to disk
// and then take the target's name in one step. The file gets the given mode
// whatever it was before (private to the user unless asked otherwise); errors are
// input/output errors with the system's text.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace pixtrove::platform {

enum class IfExists {
  Replace,                // the new content replaces the file
  ReplaceUnlessReadOnly,  // as Replace, but a file the user made read-only stays and is an error
  Keep,                   // an existing file stays as it is (and that is no error)
};

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             IfExists if_exists = IfExists::Replace, mode_t mode = 0600);

// Removes the temporary files that writes of `path` left behind when the process was
// killed mid-write. Only for a moment when no write of `path` can be under way (the
// start, before any writer runs); returns how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& path);

// Writes all of `bytes` to `fd`, going on after an interrupted or partial write.
// False on an error, with errno set.
bool write_all(int fd, std::string_view bytes);

}  // namespace pixtrove::platform
