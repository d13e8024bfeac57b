#pragma once
// The files this installation wrote itself (a capture, recording or clip it saved, a
// download it made, a capture file an import placed), recorded by path, device,
// inode, size and modification time at the moment they are written (an inode number
// comes back for the next file made, so it alone does not tell files apart). The history names files from anywhere (a
// backup's, an edited file's), so only a file found here may be deleted by a
// removal; everything else the history names is a library entry, not a licence.
// The store lives in the data directory and is never part of a backup. Recording a
// file appends one line to the store's log ("<store>.log"); the start folds the log
// into the store, and so does a task of its own once the log has grown.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "state/state_types.h"

namespace pixtrove {

inline constexpr const char* kOwnCapturesFileName = "own-captures.json";
// Records go beyond this many, and beyond what fits the store's file: first those of
// paths the history no longer names, oldest first, then the oldest of the rest. A
// file whose record went is kept on the disk.
inline constexpr std::size_t kOwnCapturesCap = 20000;
// The store and each log are read up to this size; none is ever written larger.
inline constexpr std::uint64_t kOwnCapturesMaxFileBytes = 16ull << 20;

// The paths a history names, as a removal compares them.
using HistoryPaths = std::set<std::string, std::less<>>;
HistoryPaths paths_named_by(const CaptureHistoryStore& history);

// The store's file, set at set-up; without one nothing is recorded and nothing is
// the app's own. Setting it drops what was read from an earlier file.
void set_own_captures_file(std::optional<std::filesystem::path> file);

// At start, after the history and the settings are read: a store or log that is no
// regular file, no JSON or not of the store's shape is set aside beside itself; a
// store that is absent, was set aside, or comes from a version that did not seed it,
// gets the files that `seed` answers (called only then); then the logs are folded
// into the store, shedding by `named` (the history the start read). A store that
// cannot be read for a reason that may pass is left as it is, and nothing is folded
// this run (records still reach the log). Until then nothing is shed or folded.
struct OwnCapturesOpening {
  bool unreadable = false;
  bool set_aside = false;
  std::size_t seeded = 0;
};
OwnCapturesOpening open_own_captures_at_start(const std::function<std::vector<std::filesystem::path>()>& seed,
                                              const HistoryPaths& named = {});

// Records the regular files at the paths (a link or anything else is not recorded),
// replacing earlier records of the same paths; the last path is the newest. One
// append to the log, unless the log would outgrow its cap: then the log is folded
// into the store on the caller's thread, the rest going to the next log.
// `named` stands for the history when the caller is about to replace it (an import);
// by default the current one, which the paths just recorded count as named by until
// their entries are made (`own_capture_entry_made`). A failed append or fold is
// logged: the records stay for this run.
void record_own_captures(std::span<const std::filesystem::path> paths, const HistoryPaths* named = nullptr);
void record_own_capture(const std::filesystem::path& path);
// The history holds the entry of a path recorded without a history of the caller's:
// from now on the history says whether its record is named.
void own_capture_entry_made(std::string_view path);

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
