/*
 * Reads a whole file into memory through POSIX calls and hands it back only when the content is
 * well-formed UTF-8. A small guard owns the descriptor, so it is closed on each return path. The
 * check runs once over the complete content, so a character split between two reads is not taken
 * for a broken one.
 */
#include "core/text_file.h"

#include <fcntl.h>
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

 private:
  int fd_;
};

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Char ch = decode_utf8_at(text, pos);
    if (!ch.valid) return false;
    // A valid character is 1 to 4 bytes long, so the loop moves forward; empty text counts as
    // valid.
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
      // A signal interrupted the call before it took bytes, so repeating it loses nothing.
      if (errno == EINTR) continue;
      return AppError::io(errno_text(errno));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(content)) return AppError::io("stream did not contain valid UTF-8");
  return content;
}

}  // namespace pixtrove
