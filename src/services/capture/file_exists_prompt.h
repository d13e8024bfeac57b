#pragma once
// What happens when a capture or recording would be written over an existing file:
// the numbered free name, the configured action, and the prompt that asks the main
// page and waits (at most 5 minutes, then "skip") for its answer. A free name is
// only ever taken exclusively (place_file), so two saves never replace each other;
// "overwrite" replaces only the very file that the installed judge called the
// app's own.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "services/capture/capture_naming.h"
#include "model/app_settings.h"

namespace pixtrove {

// The prompt waiting for its answer; at most one lives in file_exists_prompt_pending.
struct PendingFileExistsPrompt {
  std::string request_id;
  std::promise<FileExistsAction> answer;
};

// Where a save is planned: folder, sanitised name without extension, extension
// without dot.
struct SaveTarget {
  std::filesystem::path folder;
  std::string stem;
  std::string extension;
  std::filesystem::path planned_path() const { return folder / planned_file_name(); }
  std::string planned_file_name() const { return fitted_file_name(stem, "", "." + extension); }
};

// The path a save writes to. `replace`: "overwrite" chose it, and the file there
// goes when it is the app's own; otherwise the name was found free and is taken only
// if it still is.
struct TargetPath {
  std::filesystem::path path;
  bool replace = false;
};

// Taken: its metadata can be read (following links), something is there that cannot
// be read (a loop of links), or no file can have the name (too long). Any other
// error counts as free, and the save then reports it.
bool path_is_taken(const std::filesystem::path& path);

// "stem.ext", then "stem (2).ext" … "stem (9999).ext"; then "stem-<unix ms>.ext" unchecked.
std::filesystem::path next_free_file_name(const std::filesystem::path& folder, std::string_view stem,
                                          std::string_view extension);

// overwrite: the planned path; append_number: the next free name; skip: nothing;
// ask: the error "internal: ask action not resolved".
Result<std::optional<TargetPath>> apply_file_exists_action(const SaveTarget& target, FileExistsAction action);

// Asks the pages; nothing when another prompt is pending (that save is skipped).
// Unanswered within the time-out it is "skip", and "capture-file-exists-prompt-closed"
// tells the pages so the question does not stay open.
std::optional<FileExistsAction> ask_file_exists(std::string_view file_name);

// The planned path when free; else the action, "ask" going through the prompt.
// Nothing: skipped.
Result<std::optional<TargetPath>> resolve_target_path(const SaveTarget& target, FileExistsAction action);

// A recording's output path by its save block (Videos folder unless custom), named
// and foldered by `instant` (now when not given).
Result<std::optional<TargetPath>> resolve_video_output_path(const RecordingSaveSettings& block,
                                                            std::string_view extension,
                                                            std::optional<CaptureInstant> instant = std::nullopt);

// Moves the finished temporary file onto the target. A replacing target takes the
// place of the file found there when the overwrite judge, asked at this moment,
// calls it the app's own, and of exactly that file: what the name holds is moved
// aside to "<stem>.kept-<UTC time><ext>" and removed only when it is the file
// judged (device, inode, size and modification time), once the new file has taken
// the name; one put there after the judge is put back (or, when the name was taken
// again meanwhile, left at its kept name, logged). This needs no name exchange, so
// it holds on every file system; where one has neither the rename flags nor hard
// links, a free name is first held by an empty file made exclusively, which the
// finished file replaces (core/name_reservation.h).
// Any other target is taken only if nobody took it meanwhile. Else the names of
// `target` after the asked one are tried in their order (all of them when the asked
// path is none of theirs), never one before it: a free one is taken the same way,
// and for a replacing target so is one whose file the judge calls the app's own.
// The names passed over are logged once. Answers the path the file now has.
Result<std::filesystem::path> place_file(const std::filesystem::path& temp_file, const TargetPath& path,
                                         const SaveTarget& target);

// Whether "overwrite" may replace the file now at `path` (`st`: its lstat; the file
// replaced is only ever the one `st` describes). Asked for every name a placement
// tries, so it does not log each refusal: place_file logs them once. Which files
// are the app's own is the library's to say: it installs the judge at set-up.
// Until then nothing counts as the app's own, so nothing is replaced.
using OverwriteJudge = std::function<bool(const std::filesystem::path& path, const struct stat& st)>;
void set_overwrite_judge(OverwriteJudge judge);

// The file the save asked to replace, when the save got another name: the file found
// at the planned path was not the app's own and stays as it was. Nothing otherwise.
std::optional<std::filesystem::path> kept_existing_file(const TargetPath& asked, const std::filesystem::path& placed);

// The save target a resolved path came from, for `place_file` when the name is lost
// meanwhile: a " (N)" the numbering added is taken off again, so the next free name
// is "X (3)", not "X (2) (2)".
SaveTarget save_target_of(const std::filesystem::path& resolved);

// For tests: what the save folder's file system refuses, so that the placement
// takes its roads for such file systems.
struct RefusedPlacement {
  bool rename_flags = false;  // renameat2 with flags answers EINVAL (NFS, FUSE mounts)
  int link_error = 0;         // link answers this: ENOSYS, EPERM or EOPNOTSUPP (FUSE mounts)
  int reserve_error = 0;      // an exclusive create answers this (EIO: the share went away)
};
void refuse_placement_for_tests(RefusedPlacement refused);
// For tests: called at each step of a replacing placement where a kill would leave
// the folder as it is then ("aside": what the name held is at its kept name;
// "placed": the new file holds the name, the replaced one is still aside;
// "reserved": an empty file holds the name for the new one, where the file system
// has neither the rename flags nor links).
using PlacementStepHook = std::function<void(std::string_view step, const std::filesystem::path& candidate)>;
void set_placement_step_hook(PlacementStepHook hook);

enum class FileExistsAnswer { Accepted, NoPending, RequestMismatch };
// Hands the action to the waiting prompt whose id equals the trimmed request id
// (compared and taken under one hold of the cell's lock). An answer that finds no
// such prompt (a late click) answers nothing and is logged.
FileExistsAnswer answer_file_exists_prompt(std::string_view request_id, FileExistsAction action);

// How the main window is brought forward for a prompt (the window layer installs it).
void set_file_exists_prompt_raiser(std::function<void()> raise);

// How long a prompt waits: 5 minutes, or PIXTROVE_TEST_FILE_EXISTS_TIMEOUT_MS (tests).
std::chrono::milliseconds file_exists_prompt_timeout();

}  // namespace pixtrove
