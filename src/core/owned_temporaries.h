#pragma once
// The hidden temporary files and work folders this program makes carry their
// owner's process id and start time in their names, so that a later start can tell
// what a killed instance left behind (and may recover or remove) from what a
// running instance still uses (never touched). Anything not named this way is not ours.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_identity.h"

namespace pixtrove {

enum class OwnedKind {
  RecordingFolder,  // "pixtrove-video-…" in the temporary folder: a recording's work
  SnapshotFolder,   // "pixtrove-snapshot-…" in the temporary folder: a dashcam clip's export
  VideoTemp,        // ".pixtrove-video-…" in a save folder: a finished video before its rename
  DownloadTemp,     // ".pixtrove-download-…" in a save folder: a cloud download under way
  UpdateFolder,     // ".pixtrove-update-…" beside the install folder: an update's download and unpack
  ImportStaging,    // ".pixtrove-import-…" in a backup's extract folder: the captures before they are placed
  Reservation,      // ".pixtrove-reservation-…" in a save folder: the record of a name held by an empty file
};

// The start of a new name of that kind owned by this process, e.g.
// "pixtrove-video-<pid>-<start time>-"; the maker adds a unique ending.
std::string owned_name_prefix(OwnedKind kind);

struct OwnedName {
  OwnedKind kind;
  platform::ProcessIdentity owner;
};
// Our own names only: the kind's prefix, a process id and start time in decimal,
// then a non-empty ending of letters, digits, '-' and '.'.
std::optional<OwnedName> parse_owned_name(std::string_view name);

enum class SweepChoice { Leave, Recover, Remove };
using RunningCheck = std::function<bool(const platform::ProcessIdentity&)>;
// What a start does with an entry of a folder it sweeps for `kinds`: a recording
// work folder or clip export folder of an instance no longer running is recovered
// (finished, or its interrupted save completed, or removed), any other name of ours
// from such an instance removed (a reservation record after the empty file it names
// went, see settle_left_reservation), everything else left.
SweepChoice sweep_choice(std::string_view name, std::span<const OwnedKind> kinds, const RunningCheck& running);

// Why an entry chosen for recovery or removal is left alone after all: not a
// folder or regular file of this user, or a symlink (or a foreign entry) in it.
std::optional<std::string> unsafe_to_touch(const std::filesystem::path& entry);

struct SweepResult {
  std::vector<std::filesystem::path> to_recover;
  std::size_t removed = 0;
};
// Sweeps one folder (not recursively): removes what `sweep_choice` says to remove
// and answers the recording folders to recover; unsafe entries are logged and left.
SweepResult sweep_owned_temporaries(const std::filesystem::path& folder, std::span<const OwnedKind> kinds,
                                    const RunningCheck& running = platform::process_is_running);

}  // namespace pixtrove
