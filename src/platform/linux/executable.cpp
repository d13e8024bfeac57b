#include "platform/executable.h"

#include <system_error>

namespace pixtrove::platform {

std::optional<std::filesystem::path> executable_from_link(const std::filesystem::path& link) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink(link, ec);
  if (ec || exe.empty()) return std::nullopt;
  // After an in-place upgrade replaced the file, the kernel appends this to the old
  // name; the path that starts the program is the name without it.
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string& text = exe.native();
  if (text.ends_with(kDeleted) && !std::filesystem::exists(exe, ec)) {
    exe = text.substr(0, text.size() - kDeleted.size());
  }
  return exe;
}

std::optional<std::filesystem::path> current_executable() { return executable_from_link("/proc/self/exe"); }

}  // namespace pixtrove::platform
