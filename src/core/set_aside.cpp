#include "core/set_aside.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "core/utc_time.h"

namespace pixtrove {

Result<std::filesystem::path> set_aside_file(const std::filesystem::path& file, SetAsideReason reason) {
  const char* why = reason == SetAsideReason::TooLarge ? ".too-large-" : ".damaged-";
  const std::string stem =
      file.filename().string() + why + utc_time_text(std::chrono::system_clock::now(), "%Y-%m-%dT%H-%M-%SZ");
  for (int attempt = 1; attempt <= 20; ++attempt) {
    const auto aside = file.parent_path() / (attempt == 1 ? stem : stem + "-" + std::to_string(attempt));
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return AppError::from_errno(errno);
  }
  return AppError::from_errno(EEXIST);
}

}  // namespace pixtrove
