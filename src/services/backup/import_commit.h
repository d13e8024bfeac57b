#pragma once
// The last step of an import, done whole or not at all: the captures staged inside
// the extract folder become a folder of the import's own there (a new name, never
// an existing file), and the settings and the history are replaced together. A
// journal in the data directory, written before anything visible changes, lets the
// next start finish a commit that a kill cut short, or drop a staging that never
// got that far.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "model/app_settings.h"
#include "state/state_types.h"

namespace pixtrove {

inline constexpr const char* kImportJournalName = "import-journal.json";
inline constexpr const char* kStagedSettingsName = "import-settings.json";
inline constexpr const char* kStagedHistoryName = "import-capture-history.json";

// "Pixtrove import 2026-03-01", the first name of an import's own folder; later
// imports of the day get " (2)", " (3)", ...
std::string import_folder_name(int number);

// Written before the staging folder is made, so that a start after a kill removes it.
Status begin_import_staging(const std::filesystem::path& data_dir, const std::filesystem::path& staging);
// Removes a staging that is not going to be committed, and the journal.
void abandon_import_staging(const std::filesystem::path& data_dir, const std::filesystem::path& staging);

struct ImportChange {
  std::optional<AppSettings> settings;         // the whole new record, when it changes
  std::optional<CaptureHistoryStore> history;  // the whole new history, when it changes
  // With captures: the staging folder, whose captures folder becomes the import's
  // own folder in the staging folder's parent, and the files staged there
  // (relative). The history's relative paths are anchored onto that folder and it
  // becomes the screenshots' save folder.
  std::optional<std::filesystem::path> staging;
  std::vector<std::string> files;
};
struct ImportCommitted {
  std::optional<std::filesystem::path> folder;  // the import's folder, when there were captures
  // Set when a store could not be saved after the commit: the journal and the staged
  // stores stay for the next start, which completes the import, and until then this
  // run keeps the settings and history it had (never the one beside the other).
  std::optional<AppError> pending;
};
// Commits the change. Before the journal is written a failure changes nothing and is
// the error; after it, the answer says the next start completes it.
Result<ImportCommitted> commit_import(const std::filesystem::path& data_dir, ImportChange change);

// At start, before the stores are read: completes a commit the journal records, or
// removes a staging that never got that far.
void finish_interrupted_import(const std::filesystem::path& data_dir);

}  // namespace pixtrove
