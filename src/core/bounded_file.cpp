/*
 * Reads a regular file into memory under a byte cap, whatever may stand at the path. The
 * if-present variant does the work: it opens the path, gives the descriptor an owner, then checks
 * type and size on the open descriptor and reads in chunks. The other two overloads build on it
 * and turn a missing file into an error.
 */
#include "core/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace pixtrove {
namespace {

// Owns one descriptor and closes it on every way out of the scope. Copying is deleted because two
// owners would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

AppError file_error(const std::filesystem::path& path, std::string_view what) {
  return AppError::io(fmt::format("{}: {}", path.string(), what));
}

struct Opened {
  int fd = -1;
  int err = 0;
};

Opened open_for_reading(const std::filesystem::path& path, bool no_follow) {
  // Non-blocking, so a FIFO in the file's place cannot stall the open; the
  // regular-file check below refuses it before any read.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (no_follow) flags |= O_NOFOLLOW;
  for (;;) {
    int fd = ::open(path.c_str(), flags);
    if (fd >= 0) return {fd, 0};
    // A signal can interrupt the open; that is retried, and any other errno is kept for the caller
    // before later calls can change it.
    if (errno != EINTR) return {-1, errno};
  }
}

Result<std::string> read_open_file(const std::filesystem::path& path, int fd, const BoundedReadOptions& options,
                                   BoundedReadFailure& failure) {
  const std::uint64_t max_bytes = options.max_bytes;
  struct stat st {};
  // fstat looks at the open descriptor, so type and size belong to the file being read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return file_error(path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) {
    failure = BoundedReadFailure::NotRegular;
    return file_error(path, S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
  }
  auto too_large = [&] {
    failure = BoundedReadFailure::TooLarge;
    return file_error(path, fmt::format("file is larger than {} bytes", max_bytes));
  };
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes && !options.first_bytes_only) return too_large();
  std::string content;
  // Reserving the smaller of the two keeps a huge file from claiming its full size when only its
  // first bytes are wanted.
  content.reserve(static_cast<std::size_t>(std::min(size, max_bytes)));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return file_error(path, std::strerror(errno));
    }
    if (n == 0) break;
    // The file may grow after the size check; the cap holds all the same.
    if (content.size() + static_cast<std::size_t>(n) > max_bytes) {
      if (!options.first_bytes_only) return too_large();
      // content never exceeds the cap, so the subtraction cannot wrap. With a cap of 100000, a
      // first read of 65536 leaves room for 34464 bytes of the next.
      content.append(buffer, static_cast<std::size_t>(max_bytes - content.size()));
      break;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace

Result<std::string> read_bounded_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  return read_bounded_regular_file(path, BoundedReadOptions{.max_bytes = max_bytes});
}

Result<std::string> read_bounded_regular_file(const std::filesystem::path& path, const BoundedReadOptions& options) {
  auto read = read_bounded_regular_file_if_present(path, options);
  if (!read) return read.error();
  if (!*read) {
    // The call above counts a missing file as success and leaves the failure field alone, so it is
    // set here.
    if (options.failure) *options.failure = BoundedReadFailure::System;
    return file_error(path, std::strerror(ENOENT));
  }
  return std::move(**read);
}

Result<std::optional<std::string>> read_bounded_regular_file_if_present(const std::filesystem::path& path,
                                                                        const BoundedReadOptions& options) {
  BoundedReadFailure failure = BoundedReadFailure::System;
  // Captures failure by reference, so it reports the reason as it stands when called, after
  // read_open_file may have narrowed it from System.
  auto failed = [&](AppError error) -> Result<std::optional<std::string>> {
    if (options.failure) *options.failure = failure;
    return error;
  };
  Opened opened = open_for_reading(path, options.no_follow);
  if (opened.fd < 0) {
    // A followed link whose target is gone also ends here as absent; with no_follow the same link
    // gives ELOOP and is refused below.
    if (opened.err == ENOENT) return std::optional<std::string>();
    if (opened.err == ELOOP && options.no_follow) {
      failure = BoundedReadFailure::NotRegular;
      return failed(file_error(path, "is a symbolic link"));
    }
    return failed(file_error(path, std::strerror(opened.err)));
  }
  Descriptor fd(opened.fd);
  auto content = read_open_file(path, fd.get(), options, failure);
  if (!content) return failed(content.error());
  return std::optional<std::string>(std::move(*content));
}

}  // namespace pixtrove
