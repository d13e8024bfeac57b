#pragma once
// Whole-file reads of store and cache files that may have been replaced by anything:
// a FIFO or device never blocks or streams for ever, and a file over its cap is refused.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace pixtrove {

// Why a read failed: the file is no regular one (a folder, FIFO, device, or a link
// where none is followed), it is over the cap, or the system refused it for a reason
// that may pass (no access, an I/O error, no descriptor left).
enum class BoundedReadFailure { NotRegular, TooLarge, System };

struct BoundedReadOptions {
  std::uint64_t max_bytes = 0;
  // Refuse a symbolic link in the last path component instead of following it.
  bool no_follow = false;
  // Set to the reason when the read fails.
  BoundedReadFailure* failure = nullptr;
  // Give the first `max_bytes` bytes of a longer file instead of refusing it.
  bool first_bytes_only = false;
};

// The whole content of a regular file of at most `max_bytes` bytes. Every error names
// the file, e.g. "IO error: /x/settings.json: not a regular file".
Result<std::string> read_bounded_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);
Result<std::string> read_bounded_regular_file(const std::filesystem::path& path, const BoundedReadOptions& options);

// As above, but a missing file (or a missing folder on its way) is no error: nullopt,
// so a store can fall back to its defaults.
Result<std::optional<std::string>> read_bounded_regular_file_if_present(const std::filesystem::path& path,
                                                                        const BoundedReadOptions& options);

}  // namespace pixtrove
