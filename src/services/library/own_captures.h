#pragma once
// The files this installation wrote itself (a capture, recording or clip it saved, a
// download it made, a capture file an import placed), recorded by path, device,
// inode, size and modification time at the moment they are written (an inode number
// comes back for the next file made, so it alone does not tell files apart). The history names files from anywhere (a
// backup's, an edited file's), so only a file found here may be deleted by a
// removal; everything else the history names is a library entry, not a licence.
// The store lives in the data directory and is never part of a backup.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pixtrove {

inline constexpr const char* kOwnCapturesFileName = "own-captures.json";
// The oldest records go beyond this many; a file recorded that long ago is kept.
inline constexpr std::size_t kOwnCapturesCap = 20000;

// The store's file, set at set-up; without one nothing is recorded and nothing is
// the app's own. Setting it drops what was read from an earlier file.
void set_own_captures_file(std::optional<std::filesystem::path> file);

// Records the regular files at the paths (a link or anything else is not recorded),
// replacing earlier records of the same paths, with one write of the store. A failed
// write is logged: the records stay for this run.
void record_own_captures(std::span<const std::filesystem::path> paths);
void record_own_capture(const std::filesystem::path& path);

// Whether the app recorded this path with this file (device, inode, size, time).
bool is_own_capture(std::string_view path, const struct stat& st);
// Whether the path (its last component not followed) is a regular file the app
// recorded under that path.
bool is_own_capture(std::string_view path);
// Whether the app recorded this path with this very file (device and inode), though
// its content may have changed since: a capture the user edited in place. An inode
// number comes back for the next file made, so a file born (`birth_ns`, when the file
// system tells it) after the recorded write is another file.
bool is_own_capture_file(std::string_view path, const struct stat& st, std::optional<std::uint64_t> birth_ns);

// Drops the record of a path whose file is gone.
void forget_own_capture(std::string_view path);

}  // namespace pixtrove
