/*
 * Claims a name by creating an empty file there exclusively, with a record file beside it that
 * holds the name on its first line and the file's device and inode on its second. Later steps
 * compare those numbers through holds before they delete the placeholder, so another file under
 * the same name is not taken for it. A successful reserve_name is finished by end_reservation; if
 * the process dies in between, settle_left_reservation reads the record in a later run and cleans
 * up.
 */
#include "core/name_reservation.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "core/bounded_file.h"
#include "core/logging.h"
#include "core/owned_temporaries.h"
#include "platform/atomic_file.h"

namespace pixtrove {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "pixtrove::temporaries";
constexpr std::uint64_t kMostRecordBytes = 4096;

std::atomic<bool> g_rename_flags_refused{false};

// The size test matters as much as the identity: once something has been written into the
// placeholder it no longer counts as held. lstat keeps a link to the file from matching.
bool holds(const fs::path& name, dev_t device, ino_t inode) {
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && st.st_dev == device &&
         st.st_ino == inode;
}

// The whole text must be the number: "", "12a" and values too large for T all fail.
template <typename T>
bool parse_number(std::string_view text, T& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

int rename_without_replacing(const fs::path& from, const fs::path& to) {
  if (g_rename_flags_refused.load(std::memory_order_relaxed)) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

bool rename_flags_unsupported(int err) { return err == EINVAL || err == ENOSYS; }

void refuse_rename_flags_for_tests(bool refused) { g_rename_flags_refused = refused; }

int reserve_name(const fs::path& name, NameReservation& reserved) {
  // The record lies in the same folder as the name, so settle_left_reservation can rebuild the
  // full path from the bare file name. mkostemp fills in the unique ending.
  std::string record = (name.parent_path() / (owned_name_prefix(OwnedKind::Reservation) + "XXXXXX")).string();
  const int record_fd = ::mkostemp(record.data(), O_CLOEXEC);
  if (record_fd < 0) return errno;
  int err = 0;
  // The name first: a kill after the exclusive create still finds its record.
  if (!platform::write_all(record_fd, name.filename().string() + "\n")) err = errno;
  struct stat st {};
  int fd = -1;
  if (!err) {
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) err = errno;
  }
  // The identity is read from the descriptor, not the path, so it belongs to the file just created
  // even if the name has changed hands since.
  if (!err && ::fstat(fd, &st) != 0) err = errno;
  if (fd >= 0) ::close(fd);
  if (!err && !platform::write_all(record_fd, std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + "\n")) {
    err = errno;
  }
  ::close(record_fd);
  if (err) {
    // fd is closed by now but still tells whether this call created the file; when the name was
    // already taken it is -1 and the existing file is left alone.
    if (fd >= 0 && holds(name, st.st_dev, st.st_ino)) ::unlink(name.c_str());
    ::unlink(record.c_str());
    return err;
  }
  reserved = {name, record, st.st_dev, st.st_ino};
  return 0;
}

bool reservation_held(const NameReservation& reserved) { return holds(reserved.name, reserved.device, reserved.inode); }

void end_reservation(const NameReservation& reserved, bool file_replaced) {
  // The placeholder goes before its record, so a kill between the two still leaves the record to
  // find it by.
  if (!file_replaced && reservation_held(reserved)) ::unlink(reserved.name.c_str());
  ::unlink(reserved.record.c_str());
}

void settle_left_reservation(const fs::path& record) {
  auto text = read_bounded_regular_file(record, {kMostRecordBytes, true});
  if (!text) return;
  const std::string_view content(*text);
  const auto first_end = content.find('\n');
  if (first_end == std::string_view::npos) return;  // cut short before the name: nothing was reserved
  const std::string_view file = content.substr(0, first_end);
  // Only a bare file name is accepted, so a record cannot lead to a file outside its own folder.
  if (file.empty() || file == "." || file == ".." || file.find('/') != std::string_view::npos) return;
  const fs::path name = record.parent_path() / std::string(file);
  std::string_view identity = content.substr(first_end + 1);
  const auto space = identity.find(' ');
  std::uint64_t device = 0, inode = 0;
  // For "2049 131\n" the space is at 4 and the size is 9, so the inode text starts at 5 and is 9 -
  // 4 - 2 = 3 characters long. The final newline proves the line was written whole; without it
  // "13" could be a cut-off "131".
  if (!identity.ends_with('\n') || space == std::string_view::npos ||
      !parse_number(identity.substr(0, space), device) ||
      !parse_number(identity.substr(space + 1, identity.size() - space - 2), inode)) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
      log::warn(kTarget, "a save cut short may have left the empty file {}: it is left as it is", name.string());
    }
    return;
  }
  if (!holds(name, static_cast<dev_t>(device), static_cast<ino_t>(inode))) return;  // the capture or another file
  if (::unlink(name.c_str()) == 0) {
    log::info(kTarget, "removed the empty file that a save cut short left at {}", name.string());
  } else {
    log::warn(kTarget, "could not remove the empty file that a save cut short left at {}: {}", name.string(),
              std::strerror(errno));
  }
}

}  // namespace pixtrove
