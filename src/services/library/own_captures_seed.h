#pragma once
// Which files the history names that an installation without an ownership store
// (one from before it, or one whose store was damaged) may count as its own: a
// regular file with no other name (no hard link), reached without a link at its last
// step, in a save folder the user has and in or below none that only a backup set
// (not even one inside a folder of the user's), once every link on the way is
// resolved, whose ending and first bytes both say the same capture type, and last
// changed when its newest entry was made (no later, plus a little slack, and not long
// before). A file whose newest entry an import brought is never seeded.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "services/library/capture_custody.h"
#include "state/state_types.h"

namespace pixtrove {

// A file is written before its entry: a few seconds cover a slow save and a coarse clock.
inline constexpr std::chrono::seconds kSeedModifiedSlack{10};
// ...and not long before it (a long recording's last write and its entry are minutes
// apart at most): an entry that only names an older file, as a crafted backup's
// would name a user's photo, does not make it a capture.
inline constexpr std::chrono::hours kSeedModifiedWindow{1};

// "2026-01-02T03:04:05.1234567+00:00" (any fraction, "Z" or an offset) as a time point.
std::optional<std::chrono::system_clock::time_point> parse_history_time(std::string_view text);

// The files that pass, each by the path of its newest entry, in the order the history
// first names them; `folders` as the settings name them, resolved here.
std::vector<std::filesystem::path> own_captures_to_seed(const CaptureHistoryStore& history, const SaveFolders& folders);

}  // namespace pixtrove
