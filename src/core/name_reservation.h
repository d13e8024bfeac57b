#pragma once
// Renaming without replacing, and taking a free name on a file system that can
// neither rename without replacing nor hard-link (the FUSE mounts of network shares
// and cloud drives): the name is first held by an empty file made exclusively, and
// the finished file is renamed onto it while it still holds that very file. Beside it
// lies a record of the app's own (".pixtrove-reservation-<owner>-…") naming the
// reservation, so that a start after a kill between the two steps removes the empty
// file again instead of leaving an empty "capture" under the user's name.
#include <sys/types.h>

#include <filesystem>

namespace pixtrove {

// renameat2 with RENAME_NOREPLACE: 0, or -1 with errno (EEXIST: the name is taken).
int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
// The errors of a file system that has no such rename (NFS, FUSE mounts).
bool rename_flags_unsupported(int err);
// For tests: the rename flags answer EINVAL, as on NFS and FUSE mounts.
void refuse_rename_flags_for_tests(bool refused);

struct NameReservation {
  std::filesystem::path name;
  std::filesystem::path record;
  dev_t device = 0;
  ino_t inode = 0;
};

// Notes in a record that `name` is about to be reserved, makes the empty file
// exclusively and notes its identity. 0, or the error (EEXIST: the name is taken);
// nothing is left behind on an error.
int reserve_name(const std::filesystem::path& name, NameReservation& reserved);

// Whether the name still holds the empty file reserve_name made.
bool reservation_held(const NameReservation& reserved);

// Ends a reservation: the record goes, and so does the empty file when the name
// still holds it and `file_replaced` is false (the finished file did not take its place).
void end_reservation(const NameReservation& reserved, bool file_replaced);

// At a start, for a record that an instance no longer running left (the sweep has
// checked it is a regular file of ours): removes the empty file it names when the
// name still holds that very file; the sweep then removes the record. A record cut
// short before it named the file's identity leaves the name as it is, logged.
void settle_left_reservation(const std::filesystem::path& record);

}  // namespace pixtrove
