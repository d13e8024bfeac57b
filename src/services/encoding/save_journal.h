#pragma once
// A finished video is renamed from its temporary name in the save folder onto its
// final name, and only then entered into the history and its work folder removed.
// A kill between those steps must not make the next start save it again: before
// the rename, the work folder gets a note naming the temporary file and its
// identity (device and inode, which the rename keeps), so the next start can tell
// whether the rename happened and find the saved file under whatever name it took.
#include <filesystem>
#include <optional>

#include "core/result.h"

namespace pixtrove {

inline constexpr const char* kSaveJournalName = "saved.json";

// Notes `temp` (a whole, finished file) and the `output` it is to be saved as in
// `work_dir`, replacing an earlier note.
Status write_save_journal(const std::filesystem::path& work_dir, const std::filesystem::path& temp,
                          const std::filesystem::path& output);

// The saved file a journal in `work_dir` leads to: the regular file in the
// temporary file's folder that carries its identity under another name. Nothing
// when there is no (valid) journal, the temporary file still has its name (the
// rename never happened) or the file is gone.
std::optional<std::filesystem::path> journalled_save(const std::filesystem::path& work_dir);

// A finished file whose save never took its name (its placement failed, or a kill
// came first): the temporary file the journal names, still under that name and
// the very file noted, and the output it was to be saved as (in the same folder).
struct UnplacedSave {
  std::filesystem::path temp;
  std::filesystem::path output;
};
std::optional<UnplacedSave> journalled_unplaced_save(const std::filesystem::path& work_dir);

}  // namespace pixtrove
