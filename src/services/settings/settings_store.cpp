/*
 * Moves the settings record between memory and its file. Loading merges the parsed text over a
 * tree of defaults, reads that into a record, then normalises it and opens the proxy password;
 * saving seals the password in a copy, renders the text and replaces the file. Sealing and opening
 * thus happen only at the file's edge, and the rest of the program works with the clear password.
 * One mutex orders the writers, both for the migration's save and for changes of the current
 * record.
 */
#include "services/settings/settings_store.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/bounded_file.h"
#include "core/bounded_json.h"
#include "core/data_dir.h"
#include "core/json_merge.h"
#include "core/logging.h"
#include "core/text.h"
#include "core/text_file.h"
#include "core/user_key.h"
#include "core/utf8.h"
#include "platform/atomic_file.h"
#include "services/settings/legacy_stores.h"
#include "services/settings/settings_json.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

constexpr const char* kLogTarget = "pixtrove_client_lib::services::settings_store";
// A settings file is a few kilobytes; anything near these limits is not ours.
constexpr std::size_t kMaxSettingsDepth = 64;

// The error_code overload does not throw: a path that cannot be examined counts as absent.
bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}


// Gives a recording block without a usable folder of its own the capture folder. With "pictures"
// and a blank path, the mode first becomes "videos"; if capture is "custom" with /data/shots, the
// block then ends as "custom" with /data/shots and capture's subfolder settings. Without such a
// capture folder it stays "videos".
void normalize_save_block(RecordingSaveSettings& block, const CaptureSettings& capture) {
  if (block.saveLocationMode == "custom") return;
  if (block.saveLocationMode == "pictures") {
    if (!is_blank(block.customSavePath)) return;
    block.saveLocationMode = "videos";
  }
  bool capture_folder = capture.saveLocationMode == "custom" && !is_blank(capture.customSavePath);
  if (capture_folder && is_blank(block.customSavePath)) {
    block.saveLocationMode = "custom";
    block.customSavePath = capture.customSavePath;
    block.useDateSubfolder = capture.useDateSubfolder;
    block.subfolderPattern = capture.subfolderPattern;
  }
}

void normalize_loaded_settings(AppSettings& settings) {
  auto& quality = settings.capture.imageQuality;
  // 0 becomes 1 and 250 becomes 100; 1 to 100 pass unchanged.
  if (quality == 0) quality = 1;
  if (quality > 100) quality = 100;
  normalize_save_block(settings.video, settings.capture);
  normalize_save_block(settings.videoEvidence, settings.capture);
}

// A stored password that this user's key cannot open is taken as clear text (an
// older file, or a file from another machine).
void reveal_proxy_password(GeneralSettings& general, const std::filesystem::path& key_file) {
  if (general.proxyPassword.empty()) return;
  auto key = load_user_key(key_file);
  if (!key.ok() || !*key) return;
  if (auto clear = unprotect_secret(**key, general.proxyPassword)) general.proxyPassword = std::move(*clear);
}

Status protect_proxy_password(GeneralSettings& general, const std::filesystem::path& key_file) {
  // Returns before the key is touched, so a record without a proxy password needs no user key to
  // be saved.
  if (general.proxyPassword.empty()) return Status::success();
  auto key = load_or_create_user_key(key_file);
  if (!key) return key.error();
  auto sealed = protect_secret(*key, general.proxyPassword);
  if (!sealed) return sealed.error();
  general.proxyPassword = std::move(*sealed);
  return Status::success();
}

}  // namespace

std::mutex& settings_save_lock() {
  static std::mutex lock;
  return lock;
}

std::vector<std::filesystem::path> legacy_settings_candidates() {
  const std::string_view name = kLegacySettingsFileName;
  return legacy_store_candidates({name, name, name, name});
}

Result<AppSettings> open_settings_store_blocking(const std::filesystem::path& path) {
  return open_settings_store(path);
}

Result<AppSettings> open_settings_store(const std::filesystem::path& path) {
  if (path_exists(path)) return load_settings_file(path);
  for (const auto& legacy : legacy_settings_candidates()) {
    if (!path_exists(legacy)) continue;
    log::info(kLogTarget, "Migrating settings from legacy location: {}", legacy.string());
    auto loaded = load_settings_file(legacy);
    // A legacy file that exists but fails to load ends the search with its error; later candidates
    // and the defaults are not tried.
    if (!loaded) return loaded.error();
    // The mutex is not recursive, so a caller must not already hold it when opening the store.
    std::lock_guard lock(settings_save_lock());
    if (auto saved = save_settings(path, *loaded); !saved) return saved.error();
    return loaded;
  }
  return app_settings_default();
}

Result<AppSettings> load_settings_file(const std::filesystem::path& path) {
  auto text = read_bounded_regular_file(path, kSettingsMaxFileBytes);
  if (!text) return text.error();
  if (!is_valid_utf8(*text)) return AppError::io("stream did not contain valid UTF-8");
  auto parsed = parse_json_bounded(*text, kMaxSettingsDepth);
  if (!parsed) return parsed.error();
  auto tree = settings_to_value(app_settings_default());
  merge_json_value(tree, *parsed);
  auto settings = settings_from_value(tree);
  if (!settings) return settings.error();
  normalize_loaded_settings(*settings);
  // The key is looked up beside the file being read. During a migration the password is therefore
  // opened with the legacy folder's key and sealed again with the one beside the new path.
  reveal_proxy_password(settings->general, user_key_path(path.parent_path()));
  return settings;
}

Status save_settings(const std::filesystem::path& path, const AppSettings& settings) {
  if (path.has_parent_path()) {
    if (auto made = ensure_private_dir(path.parent_path()); !made) return made;
  }
  // Sealing works on a copy, because the caller goes on using its record with the clear password.
  AppSettings stored = settings;
  if (auto sealed = protect_proxy_password(stored.general, user_key_path(path.parent_path())); !sealed) {
    return sealed;
  }
  auto text = settings_to_file_text(stored);
  if (!text) return text.error();
  // Checked before writing, so an oversized record leaves the existing file untouched. The limit
  // is 16777216 bytes, and a text of exactly that size still passes.
  if (text->size() > kSettingsMaxFileBytes) {
    return AppError::other(fmt::format("the settings would be {} bytes, more than the {} bytes the app loads again",
                                       text->size(), kSettingsMaxFileBytes));
  }
  return platform::write_file_atomically(path, *text, platform::IfExists::ReplaceUnlessReadOnly);
}

// `change` runs with the save lock held, so it must not call anything that takes that lock again,
// this function included.
Result<AppSettings> change_and_save_settings(AppState& state,
                                             const std::function<Status(AppSettings&)>& change) {
  std::lock_guard save_lock(settings_save_lock());
  auto path = state.settings_path.get();
  if (!path) return AppError::other("Settings path not initialized");
  // Every writer holds the save lock, so the record cannot change between this copy
  // and its replacement.
  AppSettings next = state.current_settings.read([](const AppSettings& s) { return clone_app_settings(s); });
  if (auto changed = change(next); !changed) return changed.error();
  // Stores a clone because `next` is still needed for the save and as the result.
  state.current_settings.set(clone_app_settings(next));
  if (auto saved = save_settings(*path, next); !saved) return saved.error();
  return next;
}

}  // namespace pixtrove
