#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>

namespace pixtrove::platform {
namespace {

// Makes a rename or link in the folder itself survive a crash.
void sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Writes of one file take turns, so a kill leaves at most one temporary file of it
// (settings saves applying their side effects at once each rewrote the autostart
// entry). Files share a turn by their name's hash: a rare wait, never a deadlock, as
// no write waits for another file while it holds its turn.
std::mutex& turn_of(const std::filesystem::path& target) {
  static std::array<std::mutex, 64> turns;
  return turns[std::hash<std::string>{}(target.lexically_normal().string()) % turns.size()];
}

// The temporary name of a write of `target`: "." + its name + "." + six characters.
std::string temporary_pattern(const std::filesystem::path& target) { return "." + target.filename().string() + "."; }

bool is_temporary_of(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c)) return false;
  }
  return true;
}

}  // namespace

std::size_t remove_stale_temporaries(const std::filesystem::path& path) {
  const std::string prefix = temporary_pattern(path);
  const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_temporary_of(it->path().filename().string(), prefix)) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes, IfExists if_exists,
                             mode_t mode) {
  // An in-place write would fail on a read-only file; keep that answer (even for root).
  struct stat st {};
  if (if_exists == IfExists::ReplaceUnlessReadOnly && ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0) {
    return AppError::from_errno(EACCES);
  }
  std::lock_guard turn(turn_of(path));
  auto dir = path.parent_path();
  std::string temp = (dir / (temporary_pattern(path) + "XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return AppError::from_errno(errno);
  bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, bytes) && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok) {
    int placed = if_exists == IfExists::Keep ? ::link(temp.c_str(), path.c_str())
                                             : ::rename(temp.c_str(), path.c_str());
    if (placed != 0 && !(if_exists == IfExists::Keep && errno == EEXIST)) {
      ok = false;
      err = errno;
    }
  }
  if (!ok || if_exists == IfExists::Keep) ::unlink(temp.c_str());
  if (!ok) return AppError::from_errno(err);
  sync_dir(dir);
  return Status::success();
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace pixtrove::platform
