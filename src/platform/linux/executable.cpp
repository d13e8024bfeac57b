#include "platform/executable.h"

#include <system_error>

namespace pixtrove::platform {

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

}  // namespace pixtrove::platform
