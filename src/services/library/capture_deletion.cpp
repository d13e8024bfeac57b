#include "services/library/capture_deletion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "services/library/own_captures.h"

namespace pixtrove {

namespace fs = std::filesystem;

CaptureDeletion delete_capture_file(const std::string& path) {
  CaptureDeletion result;
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::lstat(path.c_str(), &st) != 0) return result;  // nothing to delete
  if (S_ISDIR(st.st_mode)) {
    result.error = EISDIR;
    return result;
  }
  const fs::path file(path);
  if (!file.is_absolute() || !file.has_filename()) {
    result.kept = CustodyVerdict{CustodyReason::NotOwnCapture};
    return result;
  }
  // Judged and unlinked through one handle on the folder: a folder on the way swapped
  // for a link after the check cannot send the unlink elsewhere. The name inside it can
  // still be given to another file in the instant between the two (no call unlinks a
  // name only if it still is a given file); only a process of the user's own can.
  const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    result.error = errno;
    return result;
  }
  const std::string name = file.filename().string();
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) result.error = errno;
  } else if (const CustodyVerdict verdict = judge_deletion(path, st); !verdict.allowed()) {
    result.kept = verdict;
  } else if (::unlinkat(dir, name.c_str(), 0) == 0) {
    result.deleted = true;
    forget_own_capture(path);
  } else {
    result.error = errno;
  }
  ::close(dir);
  return result;
}

}  // namespace pixtrove
