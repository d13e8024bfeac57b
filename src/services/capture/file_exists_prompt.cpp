#include "services/capture/file_exists_prompt.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/events.h"
#include "core/logging.h"
#include "core/name_reservation.h"
#include "core/test_kill_point.h"
#include "core/utc_time.h"
#include "core/utf8.h"
#include "platform/known_folders.h"
#include "services/capture/capture_naming.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "pixtrove::services::file_exists_prompt";

std::mutex g_raiser_mutex;
std::function<void()> g_raiser;
std::mutex g_judge_mutex;
OverwriteJudge g_overwrite_judge;

void raise_main_window() {
  std::function<void()> raise;
  {
    std::lock_guard lock(g_raiser_mutex);
    raise = g_raiser;
  }
  if (raise) raise();
}

std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::atomic<int> g_link_error{0};
std::atomic<int> g_reserve_error{0};
std::mutex g_step_mutex;
PlacementStepHook g_step_hook;

void placement_step(std::string_view step, const fs::path& candidate) {
  PlacementStepHook hook;
  {
    std::lock_guard lock(g_step_mutex);
    hook = g_step_hook;
  }
  if (hook) hook(step, candidate);
}

// link; the error tests set when they make links refused, as FUSE mounts refuse them.
int link_file(const fs::path& from, const fs::path& to) {
  if (const int refused = g_link_error.load(std::memory_order_relaxed)) {
    errno = refused;
    return -1;
  }
  return ::link(from.c_str(), to.c_str());
}

// Where neither the rename flags nor links work: the name is held by an empty file
// made exclusively, and the file is renamed onto it only while the name still holds
// that very file (one another program renamed over it meanwhile is its own; the name
// counts as taken). A kill in between leaves the empty file with its record, which
// the next start's sweep removes.
int rename_onto_reservation(const fs::path& from, const fs::path& to) {
  if (const int refused = g_reserve_error.load(std::memory_order_relaxed)) return refused;
  NameReservation reserved;
  if (const int err = reserve_name(to, reserved); err != 0) return err;
  kill_point("placement-reserved");
  placement_step("reserved", to);
  if (!reservation_held(reserved)) {
    end_reservation(reserved, false);
    return EEXIST;
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    end_reservation(reserved, false);
    return err;
  }
  end_reservation(reserved, true);
  return 0;
}

// Renames without replacing: EEXIST when the name is taken. Falls back to a hard
// link where the file system has no such rename (the unlink then only takes the
// name `from`, which is the app's own: its temporary or kept name), and to a
// reservation where it has no links either.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (rename_without_replacing(from, to) == 0) return 0;
  if (!rename_flags_unsupported(errno)) return errno;
  if (link_file(from, to) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  // FUSE mounts refuse a link in many ways (ENOSYS, EPERM, EOPNOTSUPP; rclone's EIO):
  // whatever the refusal, the reservation's own calls tell whether the folder takes it.
  if (errno == EEXIST) return EEXIST;
  return rename_onto_reservation(from, to);
}

// "<stem>.kept-<UTC time><ext>" beside `file`: a name no clean-up of the app takes,
// which the person finds beside the capture.
fs::path kept_name(const fs::path& file, int attempt) {
  std::string mark = ".kept-" + utc_time_text(std::chrono::system_clock::now(), "%Y-%m-%dT%H-%M-%SZ");
  if (attempt > 1) mark += "-" + std::to_string(attempt);
  return file.parent_path() / fitted_file_name(file.stem().string(), mark, file.extension().string());
}

// The same file as the one judged but for the inode, which some FUSE file systems
// (rclone) number by the name: a file renamed there takes the inode of its new name.
// Same device, and unchanged since (size, modification time to the nanosecond).
bool same_file_renamed_plainly(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The same file as the one judged, inode and all.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && same_file_renamed_plainly(a, b);
}

// Moves the file judged at `file` (`judged`: its lstat then) to a fresh kept name and
// answers that name; else sets `err` (ENOENT: nothing there; ESTALE: another file
// than the judged one is there). Without the rename flags a plain rename moves it,
// after the fresh name is seen free and the name is seen to hold the judged file
// still (`plainly` is set): the kept name is the app's alone, and a rename moves
// whatever lies at `file` whole, so nothing of another program is unlinked.
std::optional<fs::path> move_aside(const fs::path& file, const struct stat& judged, bool& plainly, int& err) {
  for (int attempt = 1; attempt <= 20; ++attempt) {
    const fs::path aside = kept_name(file, attempt);
    int moved = rename_without_replacing(file, aside);
    if (moved != 0 && rename_flags_unsupported(errno)) {
      plainly = true;
      struct stat st {};
      if (::lstat(aside.c_str(), &st) == 0) {
        errno = EEXIST;
      } else if (::lstat(file.c_str(), &st) != 0) {
        moved = -1;
      } else if (!same_file(st, judged)) {
        errno = ESTALE;
      } else {
        moved = ::rename(file.c_str(), aside.c_str());
      }
    }
    if (moved == 0) return aside;
    if (errno != EEXIST) break;
  }
  err = errno;
  return std::nullopt;
}

OverwriteJudge installed_judge() {
  std::lock_guard lock(g_judge_mutex);
  return g_overwrite_judge;
}

// The names a save may take in a folder, in their order: "stem.ext" (1), then
// "stem (2).ext" … "stem (9999).ext", then "stem-<unix ms>.ext" (the time now); the
// stem shortened where a name would pass the file system's length.
class NameSeries {
 public:
  static constexpr int kLastNumber = 9999;
  NameSeries(const fs::path& folder, std::string_view stem, std::string_view extension)
      : folder_(folder),
        name_(sanitize_file_name(stem)),
        // A name without extension (a download) is numbered without a trailing dot.
        ext_(extension.empty() ? std::string() : "." + std::string(extension)) {}
  fs::path name(int n) const {
    if (n == 1) return folder_ / fitted_file_name(name_, "", ext_);
    if (n <= kLastNumber) return folder_ / fitted_file_name(name_, " (" + std::to_string(n) + ")", ext_);
    return folder_ / fitted_file_name(name_, "-" + std::to_string(unix_ms_now()), ext_);
  }
  // The place of `path` in the series: its number, kLastNumber + 1 for a timed
  // name, 0 when it is none of the series' names.
  int number_of(const fs::path& path) const {
    const fs::path first = name(1);
    if (path == first) return 1;
    const std::string file = path.filename().string();
    if (path.parent_path() != first.parent_path() || !file.ends_with(ext_)) return 0;
    const std::string_view body(file.data(), file.size() - ext_.size());
    if (const auto open = body.rfind(" ("); open != std::string_view::npos && body.ends_with(')')) {
      int n = 0;
      const char* end = body.data() + body.size() - 1;
      const auto [ptr, ec] = std::from_chars(body.data() + open + 2, end, n);
      if (ec == std::errc() && ptr == end && n >= 2 && n <= kLastNumber && name(n) == path) return n;
    }
    const auto dash = body.rfind('-');
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (dash != std::string_view::npos && dash + 1 < body.size() &&
        std::all_of(body.begin() + dash + 1, body.end(), digit) &&
        fitted_file_name(name_, body.substr(dash), ext_) == file) {
      return kLastNumber + 1;
    }
    return 0;
  }

 private:
  fs::path folder_;
  std::string name_;
  std::string ext_;
};

enum class Placing { Placed, Taken, Failed };

// Puts the temporary file in the place of the file judged at `candidate` (`judged`:
// the lstat the judge was given) and of no other. What the name holds is first
// moved aside to a kept name, and only when that is the judged file does the new
// one take the name (without replacing) and the judged one go; a file put there
// after the judge (an editor or sync client saving by rename) is put back and the
// name counts as taken. No file but the app's own ever lies under a temporary name
// of the app's, which a later start's clean-up may remove: a kill at any step
// leaves each file at its name or at its kept name. A name found empty is taken
// without replacing.
Placing replace_judged(const fs::path& temp_file, const fs::path& candidate, const struct stat& judged, int& err) {
  bool plainly = false;
  const std::optional<fs::path> aside = move_aside(candidate, judged, plainly, err);
  if (!aside) {
    if (err == ESTALE) {
      err = EEXIST;
      return Placing::Taken;
    }
    if (err != ENOENT) return Placing::Failed;
    err = rename_no_replace(temp_file, candidate);  // gone since the judge: a free name
    if (err == EEXIST) return Placing::Taken;
    return err == 0 ? Placing::Placed : Placing::Failed;
  }
  placement_step("aside", candidate);
  struct stat out {};
  const bool is_judged = ::lstat(aside->c_str(), &out) == 0 &&
                         (plainly ? same_file_renamed_plainly(out, judged) : same_file(out, judged));
  int placed = EEXIST;  // another file than the judged one: the name is taken
  if (is_judged) {
    placed = rename_no_replace(temp_file, candidate);
    if (placed == 0) {
      placement_step("placed", candidate);
      if (::unlink(aside->c_str()) != 0) {
        log::warn(kTarget, "the replaced capture {} could not be removed: {}", path_to_text(*aside),
                  std::strerror(errno));
      }
      err = 0;
      return Placing::Placed;
    }
  }
  // What was there goes back, never over a file that arrived meanwhile.
  if (const int back = rename_no_replace(*aside, candidate); back != 0) {
    log::warn(kTarget, "the file found at {} could not be put back ({}): it is kept as {}", path_to_text(candidate),
              std::strerror(back), path_to_text(*aside));
  }
  err = placed;
  return placed == EEXIST ? Placing::Taken : Placing::Failed;
}

// Moves the file onto `candidate`: for a replacing target over the file there when
// the judge, asked now, calls it the app's own (replace_judged); else only if the
// name is free. `err` is set on failure.
Placing place_at(const fs::path& temp_file, const fs::path& candidate, bool replace, int& err) {
  struct stat st {};
  if (replace && ::lstat(candidate.c_str(), &st) == 0) {
    const OverwriteJudge judge = installed_judge();
    if (judge && judge(candidate, st)) return replace_judged(temp_file, candidate, st, err);
  }
  err = rename_no_replace(temp_file, candidate);
  if (err == EEXIST) return Placing::Taken;
  return err == 0 ? Placing::Placed : Placing::Failed;
}

// The names a placement passed over, logged in one line with the one it took.
class PassedOver {
 public:
  void add(const fs::path& name) {
    if (count_++ == 0) first_ = name.filename();
    last_ = name.filename();
  }
  void log_taken(const fs::path& placed) const {
    if (count_ == 0) return;
    const std::string first = path_to_text(first_), last = path_to_text(last_);
    if (count_ == 1) {
      log::info(kTarget, "{} taken: {} holds a file that was kept", path_to_text(placed), first);
    } else {
      log::info(kTarget, "{} taken: {} names hold files that were kept, {} … {}", path_to_text(placed), count_, first,
                last);
    }
  }

 private:
  int count_ = 0;
  fs::path first_, last_;
};

}  // namespace

bool path_is_taken(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Something is there (a loop of links, a file too large to describe), or no file
  // can have the name; any other error is the save's to report.
  return errno == ELOOP || errno == EOVERFLOW || errno == ENAMETOOLONG;
}

fs::path next_free_file_name(const fs::path& folder, std::string_view stem, std::string_view extension) {
  const NameSeries series(folder, stem, extension);
  for (int n = 1; n <= NameSeries::kLastNumber; ++n) {
    fs::path candidate = series.name(n);
    if (!path_is_taken(candidate)) return candidate;
  }
  return series.name(NameSeries::kLastNumber + 1);
}

Result<std::optional<TargetPath>> apply_file_exists_action(const SaveTarget& target, FileExistsAction action) {
  switch (action) {
    case FileExistsAction::Overwrite: return std::optional<TargetPath>(TargetPath{target.planned_path(), true});
    case FileExistsAction::AppendNumber:
      return std::optional<TargetPath>(
          TargetPath{next_free_file_name(target.folder, target.stem, target.extension), false});
    case FileExistsAction::Skip: return std::optional<TargetPath>();
    case FileExistsAction::Ask: break;
  }
  return AppError::other("internal: ask action not resolved");
}

std::chrono::milliseconds file_exists_prompt_timeout() {
  if (const char* test = std::getenv("PIXTROVE_TEST_FILE_EXISTS_TIMEOUT_MS")) {
    char* end = nullptr;
    const long long ms = std::strtoll(test, &end, 10);
    if (end != test && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::minutes(5);
}

std::optional<FileExistsAction> ask_file_exists(std::string_view file_name) {
  auto prompt = std::make_shared<PendingFileExistsPrompt>();
  prompt->request_id = random_uuid_v4();
  std::future<FileExistsAction> answer = prompt->answer.get_future();
  auto& cell = app_state().file_exists_prompt_pending;
  const bool stored = cell.update([&](std::shared_ptr<PendingFileExistsPrompt>& pending) {
    if (pending) return false;
    pending = prompt;
    return true;
  });
  if (!stored) return std::nullopt;
  const std::string request_id = prompt->request_id;
  prompt.reset();  // the cell holds the only promise: taking it out unanswered means "skip"

  raise_main_window();
  (void)emit_app_event("capture-file-exists-prompt", {{"requestId", request_id}, {"fileName", file_name}});

  FileExistsAction action = FileExistsAction::Skip;
  if (answer.wait_for(file_exists_prompt_timeout()) == std::future_status::ready) {
    try {
      action = answer.get();
    } catch (const std::future_error&) {
      action = FileExistsAction::Skip;
    }
  } else {
    log::warn(kTarget, "File-exists prompt for {} unanswered; the capture is skipped", file_name);
  }
  bool timed_out = false;
  cell.update([&](std::shared_ptr<PendingFileExistsPrompt>& pending) {
    if (pending && pending->request_id == request_id) {
      pending.reset();
      timed_out = true;
    }
  });
  // The main page's dialog still shows a question that nobody waits for now.
  if (timed_out) (void)emit_app_event("capture-file-exists-prompt-closed", {{"requestId", request_id}});
  return action;
}

Result<std::optional<TargetPath>> resolve_target_path(const SaveTarget& target, FileExistsAction action) {
  const fs::path planned = target.planned_path();
  if (!path_is_taken(planned)) return std::optional<TargetPath>(TargetPath{planned, false});
  if (action == FileExistsAction::Ask) {
    const auto chosen = ask_file_exists(target.planned_file_name());
    if (!chosen) return std::optional<TargetPath>();
    action = *chosen;
  }
  return apply_file_exists_action(target, action);
}

Result<std::optional<TargetPath>> resolve_video_output_path(const RecordingSaveSettings& block,
                                                            std::string_view extension,
                                                            std::optional<CaptureInstant> when) {
  const CaptureInstant instant = when ? *when : capture_instant_now();
  const SaveFolderRule rule = save_folder_rule(block);
  const auto videos = platform::known_folder(platform::KnownFolder::Videos);
  if (!(rule.custom_location && !trim_unicode_white_space(rule.custom_save_path).empty()) && !videos) {
    return AppError::other("No Videos dir");
  }
  auto folder = capture_save_dir_for(rule, videos, instant);
  if (!folder) return folder.error();
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return AppError::from_errno(ec.value());
  const SaveTarget target{*folder, sanitize_file_name(expand_file_name_pattern(block.fileNamePattern, instant)),
                          std::string(extension)};
  auto action = file_exists_action_from_str(block.fileExistsAction);
  return resolve_target_path(target, action ? *action : FileExistsAction::Ask);
}

Result<fs::path> place_file(const fs::path& temp_file, const TargetPath& path, const SaveTarget& target) {
  // The path asked for, then the names of `target` after it: a name found taken
  // only moves the save forward, never back to a name before the asked one (an
  // earlier capture of the series). A path that is none of the series' names is
  // followed by all of them. A file that is not the app's own is kept: the capture
  // takes the first name that is free or, for "overwrite", holds the app's own
  // capture, so a refused overwrite keeps replacing its one numbered capture
  // instead of adding a number each time. "append_number" never replaces.
  const NameSeries series(target.folder, target.stem, target.extension);
  const int asked = series.number_of(path.path);
  // Past the numbers the name holds the time: one that a save of the same
  // millisecond took is tried again a millisecond later.
  constexpr int kTimedTries = 100;
  PassedOver passed;
  int err = 0;
  for (int n = asked; n <= NameSeries::kLastNumber + kTimedTries; ++n) {
    if (n > NameSeries::kLastNumber + 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const fs::path candidate = n == asked ? path.path : series.name(n);
    const Placing placed = place_at(temp_file, candidate, path.replace, err);
    if (placed == Placing::Failed) return AppError::from_errno(err);
    if (placed == Placing::Placed) {
      passed.log_taken(candidate);
      return candidate;
    }
    passed.add(candidate);
  }
  return AppError::other("No free file name in " + path_to_text(target.folder));
}

SaveTarget save_target_of(const fs::path& resolved) {
  std::string stem = resolved.stem().string();
  // " (N)" with N from 2 on, as `next_free_file_name` writes it.
  const auto open = stem.rfind(" (");
  if (open != std::string::npos && stem.size() > open + 3 && stem.back() == ')' && stem[open + 2] != '0') {
    const std::string_view digits(stem.data() + open + 2, stem.size() - open - 3);
    const bool numeric = digits.size() <= 4 && std::all_of(digits.begin(), digits.end(), [](char c) {
                           return c >= '0' && c <= '9';
                         });
    if (numeric && std::stoi(std::string(digits)) >= 2) stem.resize(open);
  }
  const std::string extension = resolved.extension().string();
  return {resolved.parent_path(), std::move(stem), extension.empty() ? std::string() : extension.substr(1)};
}

FileExistsAnswer answer_file_exists_prompt(std::string_view request_id, FileExistsAction action) {
  const std::string_view wanted = trim_unicode_white_space(request_id);
  std::shared_ptr<PendingFileExistsPrompt> taken;
  FileExistsAnswer result = FileExistsAnswer::Accepted;
  app_state().file_exists_prompt_pending.update([&](std::shared_ptr<PendingFileExistsPrompt>& pending) {
    if (!pending) {
      result = FileExistsAnswer::NoPending;
    } else if (pending->request_id != wanted) {
      result = FileExistsAnswer::RequestMismatch;
    } else {
      taken = std::move(pending);
    }
  });
  if (taken) {
    taken->answer.set_value(action);
  } else {
    log::info(kTarget, "File-exists answer for request {} came when no prompt of that id waits; nothing answered",
              utf8_lossy(wanted.substr(0, 64)));
  }
  return result;
}

void set_file_exists_prompt_raiser(std::function<void()> raise) {
  std::lock_guard lock(g_raiser_mutex);
  g_raiser = std::move(raise);
}

void set_overwrite_judge(OverwriteJudge judge) {
  std::lock_guard lock(g_judge_mutex);
  g_overwrite_judge = std::move(judge);
}

void refuse_placement_for_tests(RefusedPlacement refused) {
  refuse_rename_flags_for_tests(refused.rename_flags);
  g_link_error = refused.link_error;
  g_reserve_error = refused.reserve_error;
}

void set_placement_step_hook(PlacementStepHook hook) {
  std::lock_guard lock(g_step_mutex);
  g_step_hook = std::move(hook);
}

std::optional<fs::path> kept_existing_file(const TargetPath& asked, const fs::path& placed) {
  if (!asked.replace || placed == asked.path) return std::nullopt;
  return asked.path;
}

}  // namespace pixtrove
