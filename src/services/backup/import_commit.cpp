#include "services/backup/import_commit.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include "core/bounded_file.h"
#include "core/bounded_json.h"
#include "core/data_dir.h"
#include "core/logging.h"
#include "core/name_reservation.h"
#include "core/owned_temporaries.h"
#include "core/test_kill_point.h"
#include "core/utf8.h"
#include "platform/atomic_file.h"
#include "services/backup/backup_document.h"
#include "services/backup/backup_import.h"
#include "services/capture/capture_naming.h"
#include "services/library/backup_set_folders.h"
#include "services/library/capture_history_store.h"
#include "services/library/own_captures.h"
#include "services/settings/settings_store.h"
#include "state/app_state.h"

namespace pixtrove {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kTarget = "pixtrove_client_lib::services::backup";
// A journal lists at most every file of an archive.
constexpr std::uint64_t kJournalMaxBytes = 64ull << 20;
constexpr int kMostFolderNumbers = 1000;

Status write_journal(const fs::path& data_dir, const json& journal) {
  return platform::write_file_atomically(data_dir / kImportJournalName,
                                         journal.dump(1, ' ', false, json::error_handler_t::replace));
}

void remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Everything an import leaves in the data directory, the journal last: while it is
// there, a start still knows what to finish or remove.
void remove_journal_and_staged_stores(const fs::path& data_dir) {
  remove_file(data_dir / kStagedSettingsName);
  remove_file(data_dir / kStagedHistoryName);
  remove_file(data_dir / kImportJournalName);
}

fs::path free_import_folder(const fs::path& parent, int& number) {
  for (; number < kMostFolderNumbers; ++number) {
    const fs::path candidate = parent / import_folder_name(number);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
  }
  return {};
}

// Moves the staged captures to their new name; an existing name is never replaced.
// Where the rename flags are refused (NFS, the FUSE mounts of network shares and cloud
// drives) the name is first seen free: a folder's rename never replaces a file or a
// folder that holds anything, so at most an empty folder made in that instant goes.
int move_captures_into_place(const fs::path& staging, const fs::path& folder) {
  const fs::path from = staging / kStagedCapturesFolder;
  if (rename_without_replacing(from, folder) == 0) return 0;
  if (!rename_flags_unsupported(errno)) return errno;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::rename(from.c_str(), folder.c_str()) == 0 ? 0 : errno;
}

// `named`: the history the import is about to put in place, which says which
// records stay when the store must shed some.
void record_placed_captures(const fs::path& folder, const std::vector<std::string>& files,
                            const HistoryPaths* named = nullptr) {
  std::vector<fs::path> placed;
  placed.reserve(files.size());
  for (const auto& file : files) {
    const fs::path relative(file);
    if (relative.is_absolute() || !path_within(folder / relative, folder)) continue;
    placed.push_back(folder / relative);
  }
  record_own_captures(placed, named);
}

// The staged files in the order they are recorded, the journal's too: the history's
// oldest entries first (files it does not name before them), so the store's ages
// follow the history's and the newest captures are the last to give way.
void order_oldest_first(std::vector<std::string>& files, const CaptureHistoryStore& history) {
  std::map<std::string, std::size_t, std::less<>> position;
  for (std::size_t i = 0; i < history.entries.size(); ++i) {
    position.try_emplace(fs::path(history.entries[i]->path).lexically_normal().string(), i);
  }
  const auto age = [&](const std::string& file) {
    const auto it = position.find(fs::path(file).lexically_normal().string());
    return it == position.end() ? history.entries.size() : it->second;
  };
  std::stable_sort(files.begin(), files.end(), [&](const auto& a, const auto& b) { return age(a) > age(b); });
}

// The staged new stores, written beside the real ones so a start can rename them
// into place. The settings go through their own writer (the proxy password sealed).
Status stage_stores(const fs::path& data_dir, const ImportChange& change) {
  if (change.settings) {
    if (auto saved = save_settings(data_dir / kStagedSettingsName, *change.settings); !saved) return saved;
  }
  if (change.history) {
    const std::string text = render_capture_history(*change.history);
    // What the start would refuse to load is never staged for it.
    if (text.size() > kCaptureHistoryMaxFileBytes) return AppError::other("the imported capture history is too large");
    if (auto saved = platform::write_file_atomically(data_dir / kStagedHistoryName, text); !saved) return saved;
  }
  return Status::success();
}

// The live road's saves: through the stores' writers, so memory follows and no
// other writer's older copy lands after them.
Status apply_in_memory_and_on_disk(ImportChange& change) {
  AppState& state = app_state();
  if (change.settings) {
    std::optional<BackupSetFoldersRecord> noted_over;
    auto saved = change_and_save_settings(state, [&](AppSettings& settings) {
      // Noted first: saved settings without the note would count the backup's folders
      // as the user's, and the next start would find nothing to note.
      noted_over = note_folders_set_by_backup(settings, *change.settings);
      kill_point("import-noted");
      settings = clone_app_settings(*change.settings);
      return Status::success();
    });
    if (!saved) {
      // The next start notes them again as it puts the staged settings in place.
      if (noted_over) put_back_folders_set_by_backup(std::move(*noted_over));
      return saved.error();
    }
  }
  kill_point("import-settings");
  if (change.history) {
    if (!state.capture_history_path.get()) {
      state.history_entries.set(std::move(*change.history));
    } else if (auto saved = change_and_save_capture_history(
                   state, [&](CaptureHistoryStore& current) { current = std::move(*change.history); });
               !saved) {
      return saved;
    }
  }
  kill_point("import-history");
  return Status::success();
}

// What this run held before an import's stores were applied, to go back to when they
// could not be saved: the next start applies them whole instead.
struct MemoryState {
  AppSettings settings;
  CaptureHistoryStore history;
};

MemoryState current_memory_state() {
  AppState& state = app_state();
  return {state.current_settings.read([](const AppSettings& s) { return clone_app_settings(s); }),
          state.history_entries.get()};
}

void restore_memory_state(const MemoryState& before) {
  AppState& state = app_state();
  {
    std::lock_guard lock(settings_save_lock());
    state.current_settings.set(clone_app_settings(before.settings));
  }
  state.history_entries.set(before.history);
}

std::optional<std::string> text_of(const json& journal, const char* key) {
  const auto it = journal.find(key);
  if (it == journal.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A start's removal of a staging folder: only a dead owner's, by its mark.
void sweep_staging_beside(const std::optional<std::string>& staging) {
  if (!staging || !fs::path(*staging).is_absolute()) return;
  static constexpr std::array kinds{OwnedKind::ImportStaging};
  (void)sweep_owned_temporaries(fs::path(*staging).parent_path(), kinds);
}

// The live road notes the folders a backup set before it saves the settings; a start
// that puts the staged settings in place notes them against the ones they replace.
void note_folders_of_staged_settings(const fs::path& data_dir) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(data_dir / kStagedSettingsName, ec))) return;
  auto staged = load_settings_file(data_dir / kStagedSettingsName);
  if (!staged) return;  // the start reports the settings file it cannot read
  // None to be read (a first start, or damage) counts as the defaults: every custom
  // folder the backup names is then the backup's.
  auto replaced = load_settings_file(data_dir / kSettingsFileName);
  note_folders_set_by_backup(replaced ? *replaced : app_settings_default(), *staged);
}

void rename_staged_store(const fs::path& data_dir, const char* staged, const char* store) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(data_dir / staged, ec))) return;
  fs::rename(data_dir / staged, data_dir / store, ec);
  if (ec) log::error(kTarget, "Could not put the imported {} in place: {}", store, ec.message());
}

}  // namespace

std::string import_folder_name(int number) {
  const std::string base = expand_file_name_pattern("Pixtrove import %y-%mo-%d", capture_instant_now());
  return number <= 1 ? base : base + " (" + std::to_string(number) + ")";
}

Status begin_import_staging(const fs::path& data_dir, const fs::path& staging) {
  if (auto made = ensure_private_dir(data_dir); !made) return made;
  return write_journal(data_dir, {{"phase", "staging"}, {"staging", path_to_text(staging)}});
}

void abandon_import_staging(const fs::path& data_dir, const fs::path& staging) {
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (ec) log::warn(kTarget, "Could not remove the import's staging folder {}: {}", path_to_text(staging), ec.message());
  remove_journal_and_staged_stores(data_dir);
}

Result<ImportCommitted> commit_import(const fs::path& data_dir, ImportChange change) {
  if (auto made = ensure_private_dir(data_dir); !made) return made.error();
  const std::optional<CaptureHistoryStore> relative_history = change.history;
  if (relative_history) order_oldest_first(change.files, *relative_history);
  std::optional<fs::path> folder;
  auto fail = [&](AppError error) -> Result<ImportCommitted> {
    if (change.staging) abandon_import_staging(data_dir, *change.staging);
    else remove_journal_and_staged_stores(data_dir);
    return error;
  };
  for (int number = 1;; ++number) {
    if (change.staging) {
      folder = free_import_folder(change.staging->parent_path(), number);
      if (folder->empty()) return fail(AppError::io("no free name for the import's folder"));
      if (relative_history) change.history = anchor_history_paths(*relative_history, *folder);
      if (change.settings) {
        change.settings->capture.saveLocationMode = "custom";
        change.settings->capture.customSavePath = path_to_text(*folder);
      }
    }
    if (auto staged = stage_stores(data_dir, change); !staged) return fail(staged.error());
    json journal{{"phase", "commit"}, {"settings", change.settings.has_value()}, {"history", change.history.has_value()}};
    if (change.staging) {
      journal["staging"] = path_to_text(*change.staging);
      journal["folder"] = path_to_text(*folder);
      journal["files"] = change.files;
    }
    if (auto written = write_journal(data_dir, journal); !written) return fail(written.error());
    kill_point("import-commit");
    if (!change.staging) break;
    const int moved = move_captures_into_place(*change.staging, *folder);
    if (moved == 0) break;
    // Taken since it was looked at: the next number, with a journal to match.
    if (moved != EEXIST && moved != ENOTEMPTY) {
      return fail(AppError::io(path_to_text(*folder) + ": " + std::strerror(moved)));
    }
  }
  // Recorded at once: a start that finds the captures already moved does not take
  // the journal's word for them.
  if (folder) {
    const std::optional<HistoryPaths> named =
        change.history ? std::optional(paths_named_by(*change.history)) : std::nullopt;
    record_placed_captures(*folder, change.files, named ? &*named : nullptr);
  }
  kill_point("import-moved");
  // From here the journal stands until the end: a failure is finished by the next start.
  const MemoryState before = current_memory_state();
  if (auto applied = apply_in_memory_and_on_disk(change); !applied) {
    log::error(kTarget, "An import could not save its stores ({}); the next start completes it", applied.error().message());
    restore_memory_state(before);
    return ImportCommitted{folder, applied.error()};
  }
  if (change.staging) {
    std::error_code ec;
    fs::remove_all(*change.staging, ec);
  }
  remove_journal_and_staged_stores(data_dir);
  return ImportCommitted{folder, std::nullopt};
}

namespace {

// A staging folder this program makes: its owner-marked name, a folder of this
// user, beside the import's folder.
bool is_our_staging(const fs::path& staging, const fs::path& folder) {
  struct stat st {};
  const auto name = parse_owned_name(staging.filename().string());
  return staging.is_absolute() && name && name->kind == OwnedKind::ImportStaging &&
         ::lstat(staging.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         folder.parent_path() == staging.parent_path();
}

// The files that lie inside the folder with no link on their way: a link inside
// the staged folder would make a file elsewhere count as placed.
std::vector<std::string> reached_without_links(const fs::path& folder, std::vector<std::string> files) {
  std::error_code ec;
  const fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return {};
  std::erase_if(files, [&](const std::string& file) {
    std::error_code link_ec;
    const fs::path relative = fs::path(file).lexically_normal();
    return relative.is_absolute() || fs::canonical(folder / relative, link_ec) != real_folder / relative;
  });
  return files;
}

}  // namespace

void finish_interrupted_import(const fs::path& data_dir) {
  auto text = read_bounded_regular_file_if_present(data_dir / kImportJournalName, {kJournalMaxBytes, true});
  if (text && !*text) return;
  auto journal = text ? parse_json_bounded(**text, 8) : Result<json>(text.error());
  if (!journal || !journal->is_object()) {
    log::error(kTarget, "An import's journal could not be read; the import is dropped");
    remove_journal_and_staged_stores(data_dir);
    return;
  }
  const auto phase = text_of(*journal, "phase");
  const auto staging = text_of(*journal, "staging");
  if (phase != "commit") {
    log::info(kTarget, "Removing the staging of an import that a stop cut short");
    sweep_staging_beside(staging);
    remove_journal_and_staged_stores(data_dir);
    return;
  }
  const auto folder = text_of(*journal, "folder");
  std::vector<std::string> files;
  if (const auto it = journal->find("files"); it != journal->end() && it->is_array()) {
    for (const auto& file : *it) {
      if (file.is_string()) files.push_back(file.get<std::string>());
    }
  }
  // The journal is a file like any other: only captures this finish moves out of a
  // staging folder of ours become the app's own, never whatever a journal names.
  bool moved_here = false;
  if (staging && folder) {
    struct stat st {};
    const fs::path staged = fs::path(*staging) / kStagedCapturesFolder;
    if (::lstat(staged.c_str(), &st) == 0) {
      if (const int moved = move_captures_into_place(*staging, *folder); moved != 0) {
        // The name was taken meanwhile: the old state stays whole.
        log::error(kTarget, "An interrupted import could not be finished ({}); it is dropped", std::strerror(moved));
        sweep_staging_beside(staging);
        remove_journal_and_staged_stores(data_dir);
        return;
      }
      moved_here = S_ISDIR(st.st_mode) && is_our_staging(*staging, *folder);
    }
  }
  log::info(kTarget, "Finishing an import that a stop cut short");
  note_folders_of_staged_settings(data_dir);
  rename_staged_store(data_dir, kStagedSettingsName, kSettingsFileName);
  rename_staged_store(data_dir, kStagedHistoryName, kCaptureHistoryFileName);
  if (moved_here) record_placed_captures(*folder, reached_without_links(*folder, files));
  sweep_staging_beside(staging);
  remove_journal_and_staged_stores(data_dir);
}

}  // namespace pixtrove
