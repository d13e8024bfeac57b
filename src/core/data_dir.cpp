#include "core/data_dir.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/bounded_file.h"
#include "core/text_file.h"
#include "core/utf8.h"
#include "platform/executable.h"
#include "platform/xdg_dirs.h"

namespace pixtrove {
namespace fs = std::filesystem;
namespace {

// The override holds one path; a file far larger is not one.
constexpr std::uint64_t kMaxOverrideFileBytes = 64 * 1024;

std::optional<fs::path> override_path(const DataDirSources& sources) {
  if (!sources.executable) return std::nullopt;
  const fs::path folder = sources.executable->parent_path();
  if (folder.empty()) return std::nullopt;
  const auto bytes = sources.read_file(folder / kDataDirOverrideFile);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  const std::string_view text = trim_unicode_white_space(*bytes);
  if (text.empty()) return std::nullopt;
  const fs::path path(text);
  return path.is_absolute() ? path : folder / path;
}

}  // namespace

Result<fs::path> resolve_data_dir(const DataDirSources& sources) {
  if (auto path = override_path(sources)) return *path;
  if (is_under_program_files(sources.executable)) {
    const auto program_data = sources.env("PROGRAMDATA");
    if (program_data && !program_data->empty() && is_valid_utf8(*program_data)) {
      return fs::path(*program_data) / kDataFolderName;
    }
  }
  if (auto roaming = platform::xdg_config_home(sources.env)) return *roaming / kDataFolderName;
  return AppError::other("Cannot resolve user data directory");
}

bool is_under_program_files(const std::optional<fs::path>& executable) {
  if (!executable) return false;
  const std::string& text = executable->native();
  return text.rfind("/usr/", 0) == 0 || text.find("/opt/") != std::string::npos;
}

Result<fs::path> resolve_data_dir() {
  return resolve_data_dir(DataDirSources{
      .executable = platform::current_executable(),
      .env = platform::process_env,
      .read_file = read_data_dir_override,
  });
}

std::optional<std::string> read_data_dir_override(const fs::path& path) {
  // A FIFO or device in its place is no override and must not stall the start.
  auto text = read_bounded_regular_file(path, kMaxOverrideFileBytes);
  if (!text) return std::nullopt;
  return std::move(text).value();
}

bool is_under_program_files() { return is_under_program_files(platform::current_executable()); }

Status ensure_private_dir(const fs::path& dir) {
  if (dir.empty()) return AppError::from_errno(ENOENT);
  fs::path partial;
  for (const auto& part : dir.lexically_normal()) {
    partial /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      // The umask may have taken bits away; the folder is private either way.
      if (::chmod(partial.c_str(), 0700) != 0) return AppError::from_errno(errno);
      continue;
    }
    if (errno != EEXIST) return AppError::from_errno(errno);
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return AppError::from_errno(ENOTDIR);
  return {};
}

}  // namespace pixtrove
