/*
 * Remembers which custom save folders came from a restored backup, in a small JSON record mirrored
 * in memory. The public functions take g_lock, and those that use the record first call
 * load_locked, which reads the file on first use. Changes go to the map and then to disk. A
 * restore notes its folders and gets the earlier record back, which it can hand to
 * put_back_folders_set_by_backup to undo the note.
 */
#include "services/library/backup_set_folders.h"

#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <mutex>
#include <string>

#include "core/bounded_file.h"
#include "core/bounded_json.h"
#include "core/data_dir.h"
#include "core/logging.h"
#include "core/utf8.h"
#include "platform/atomic_file.h"

namespace pixtrove {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kTarget = "pixtrove::services::library";
constexpr std::uint64_t kMaxFileBytes = 64 << 10;

// Names other than the two video sections, "capture" among them, lead to the capture folder.
const std::string& custom_path(const AppSettings& s, std::string_view section) {
  if (section == "video") return s.video.customSavePath;
  if (section == "videoEvidence") return s.videoEvidence.customSavePath;
  return s.capture.customSavePath;
}

constexpr std::array<std::string_view, 3> kSections{"capture", "video", "videoEvidence"};

std::mutex g_lock;
std::optional<fs::path> g_file;
bool g_loaded = false;
std::map<std::string, std::string, std::less<>> g_set;  // as in BackupSetFoldersRecord

void load_locked() {
  if (g_loaded) return;
  // Set before reading, so a missing or damaged file is not read again on each call;
  // set_backup_set_folders_file clears it.
  g_loaded = true;
  const auto& file = g_file;
  if (!file) return;
  auto text = read_bounded_regular_file_if_present(*file, {kMaxFileBytes, true});
  // A failed read is logged, while an absent file is the normal first state and passes silently.
  if (!text || !*text) {
    if (!text) log::warn(kTarget, "Backup-set folders not read: {}", text.error().message());
    return;
  }
  auto parsed = parse_json_bounded(**text, 4);
  if (!parsed || !parsed->is_object()) {
    log::warn(kTarget, "Backup-set folders record is damaged; it is ignored");
    return;
  }
  for (const std::string_view section : kSections) {
    // Unknown keys are ignored, and a value that is not text skips its own section without
    // spoiling the others.
    const auto it = parsed->find(std::string(section));
    if (it != parsed->end() && it->is_string()) g_set[std::string(section)] = it->get<std::string>();
  }
}

void save_locked() {
  const auto& file = g_file;
  if (!file) return;
  json out = json::object();
  for (const auto& [section, value] : g_set) out[section] = value;
  Status written = ensure_private_dir(file->parent_path());
  // The replace handler swaps invalid UTF-8 in a path for a substitute character, where dump would
  // otherwise throw. If writing fails, the change still holds in memory for this run.
  if (written) written = platform::write_file_atomically(*file, out.dump(1, ' ', false, json::error_handler_t::replace));
  if (!written) log::warn(kTarget, "Backup-set folders not saved: {}", written.error().message());
}

bool blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

}  // namespace

void set_backup_set_folders_file(std::optional<fs::path> file) {
  std::lock_guard lock(g_lock);
  // The old entries belong to the old file, so they are dropped and the next use loads from the
  // new one.
  g_file = std::move(file);
  g_loaded = false;
  g_set.clear();
}

BackupSetFoldersRecord note_folders_set_by_backup(const AppSettings& before, const AppSettings& after) {
  std::lock_guard lock(g_lock);
  load_locked();
  // Copied before the loop changes the map, so the caller gets the state from before the backup.
  BackupSetFoldersRecord earlier{g_set};
  bool changed = false;
  for (const std::string_view section : kSections) {
    const std::string& now = custom_path(after, section);
    // A section that the backup left blank or unchanged keeps whatever entry it had.
    if (blank(now) || now == custom_path(before, section)) continue;
    g_set[std::string(section)] = now;
    changed = true;
  }
  if (changed) save_locked();
  return earlier;
}

void put_back_folders_set_by_backup(BackupSetFoldersRecord earlier) {
  std::lock_guard lock(g_lock);
  load_locked();
  if (earlier.set == g_set) return;
  g_set = std::move(earlier.set);
  save_locked();
}

void note_folder_set_in_settings(std::string_view section, std::string_view value, bool picked) {
  std::lock_guard lock(g_lock);
  load_locked();
  const auto it = g_set.find(section);
  // Saving the settings with the same value keeps the mark, but a folder the user picked loses it
  // even if it is the same path.
  if (it == g_set.end() || (!picked && it->second == value)) return;
  g_set.erase(it);
  save_locked();
}

std::vector<fs::path> folders_set_by_backup(const AppSettings& settings) {
  std::lock_guard lock(g_lock);
  load_locked();
  std::vector<fs::path> folders;
  for (const std::string_view section : kSections) {
    const auto it = g_set.find(section);
    const std::string& now = custom_path(settings, section);
    // An entry counts only while the setting still holds exactly the recorded text. The comparison
    // uses the raw text, and the returned path has its outer white space trimmed.
    if (it != g_set.end() && !blank(now) && it->second == now) folders.emplace_back(std::string(trim_unicode_white_space(now)));
  }
  return folders;
}

}  // namespace pixtrove
