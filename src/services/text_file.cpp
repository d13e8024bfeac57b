/*
 * Reads whole UTF-8 files and replaces files through a temporary neighbour that is renamed into
 * place. Both roads hold their descriptor in a small owner that closes it on early returns, and
 * both retry calls interrupted by a signal. A write goes through mode, content, flush, close and
 * rename in that order, and a failure in any of these steps removes the temporary file and leaves
 * the target as it was.
 */
#include "services/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/utf8.h"

namespace pixtrove {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now so that a failing close is seen.
  int close() {
    int rc = ::close(fd_);
    // Linux gives up the descriptor even when close fails, so it is forgotten either way; a second
    // close from the destructor could hit a number already reused by another thread.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the data: if 4 of 10 bytes went out, the next round offers the
    // other 6.
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Char ch = decode_utf8_at(text, pos);
    if (!ch.valid) return false;
    pos += ch.length;
  }
  return true;
}

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return AppError::io(errno_text(errno));
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppError::io(errno_text(errno));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(content)) return AppError::io("stream did not contain valid UTF-8");
  return content;
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view content,
                             std::filesystem::perms new_file_mode) {
  struct stat existing {};
  mode_t mode = static_cast<mode_t>(new_file_mode);
  if (::stat(path.c_str(), &existing) == 0) {
    // A file the user made read-only stays protected, as an in-place write would.
    if (::access(path.c_str(), W_OK) != 0) return AppError::other(errno_text(errno));
    mode = existing.st_mode & 07777;
  }
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkstemp writes the chosen name into `temp`, which is what the later unlink and rename use. It
  // creates the file with mode 0600, hence the fchmod below.
  FileDescriptor fd(::mkstemp(temp.data()));
  if (fd.get() < 0) return AppError::other(errno_text(errno));
  // The error number comes in by value, so the unlink cannot overwrite it before it becomes text.
  auto fail = [&](int err) {
    ::unlink(temp.c_str());
    return Status(AppError::other(errno_text(err)));
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  if (!write_all(fd.get(), content)) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  return Status::success();
}

}  // namespace pixtrove
