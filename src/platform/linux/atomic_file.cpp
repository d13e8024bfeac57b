#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace pixtrove::platform {
namespace {

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    auto n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Makes a rename or link in the folder itself survive a crash.
void sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes, IfExists if_exists,
                             mode_t mode) {
  // An in-place write would fail on a read-only file; keep that answer (even for root).
  struct stat st {};
  if (if_exists == IfExists::ReplaceUnlessReadOnly && ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0) {
    return AppError::from_errno(EACCES);
  }
  auto dir = path.parent_path();
  std::string temp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return AppError::from_errno(errno);
  bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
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

}  // namespace pixtrove::platform
