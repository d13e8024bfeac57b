#include "services/backup/backup_document.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "build_info.h"
#include "core/events.h"
#include "core/text.h"
#include "core/utc_time.h"
#include "core/utf8.h"
#include "services/library/capture_custody.h"
#include "services/library/capture_history_store.h"
#include "services/settings/settings_json.h"

namespace pixtrove {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool flag_or(const json& opts, const char* key, bool fallback) {
  const auto it = opts.find(key);
  return it != opts.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The text paths of the history's entries, in their order.
template <typename Fn>
void for_each_history_path(const json& document, Fn&& fn) {
  if (!document.is_object()) return;
  const auto history = document.find("captureHistory");
  if (history == document.end() || !history->is_object()) return;
  const auto entries = history->find("entries");
  if (entries == history->end() || !entries->is_array()) return;
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;
    const auto path = entry.find("path");
    if (path != entry.end() && path->is_string()) fn(path->get_ref<const std::string&>());
  }
}

fs::path normal(const fs::path& p) { return p.lexically_normal(); }

}  // namespace

BackupExportFlags read_backup_export_flags(const json& opts) {
  BackupExportFlags flags;
  if (!opts.is_object()) return flags;
  flags.include_settings = flag_or(opts, "includeSettings", true);
  flags.include_history = flag_or(opts, "includeHistory", true);
  flags.zip = flag_or(opts, "includeCaptureFilesZip", false) && flags.include_history;
  return flags;
}

json build_backup_document(const AppSettings* settings, const CaptureHistoryStore* history,
                           std::chrono::system_clock::time_point now) {
  json document = json::object();
  document["pixtroveBackupFormatVersion"] = 1;
  document["history"] = nullptr;
  document["exportMeta"] = {
      {"appVersion", PIXTROVE_VERSION}, {"arch", "x86_64"}, {"exportedAt", rfc3339_utc(now)},
      {"platform", "linux"},            {"platformLabel", "Linux"},
  };
  if (settings) {
    json value = settings_to_value(*settings);
    if (auto general = value.find("general"); general != value.end() && general->is_object()) {
      general->erase("proxyPassword");
    }
    document["settings"] = std::move(value);
  } else {
    document["settings"] = nullptr;
  }
  if (history) {
    json entries = json::array();
    for (const auto& entry : history->entries) entries.push_back(capture_entry_to_json(*entry));
    document["captureHistory"] = {{"entries", std::move(entries)}, {"schemaVersion", history->schemaVersion}};
  } else {
    document["captureHistory"] = nullptr;
  }
  return document;
}

json build_backup_manifest(const fs::path& capture_root) {
  return {{"captureRootAtExport", path_to_text(capture_root)}, {"hasCaptures", true}, {"pixtroveZipFormatVersion", 1}};
}

void emit_backup_progress(std::string_view operation, std::string_view phase, bool closes, bool opens) {
  const json payload = {{"indeterminate", opens},
                        {"operation", operation},
                        {"phase", phase},
                        {"ratio", closes ? json(1.0) : json(nullptr)}};
  (void)emit_app_event("backup-progress", payload);
}

std::string backup_json_text(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

std::string backup_base_name(std::chrono::system_clock::time_point now) {
  return kBackupCopyPrefix + utc_time_text(now, "%Y-%m-%d");
}

std::string backup_copy_name(std::chrono::system_clock::time_point now, std::string_view extension) {
  return kBackupCopyPrefix + utc_time_text(now, "%Y-%m-%dT%H-%M-%S.%3fZ") + std::string(extension);
}

bool path_within(const fs::path& path, const fs::path& base) {
  const fs::path p = normal(path), b = normal(base);
  auto pi = p.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi) {
    // "/a/b/" normalises with an empty last part, which matches anything below.
    if (bi->empty() && std::next(bi) == b.end()) return true;
    if (pi == p.end() || *pi != *bi) return false;
    ++pi;
  }
  return true;
}

fs::path common_folder_of(const std::vector<fs::path>& folders) {
  if (folders.empty()) return {};
  fs::path candidate = normal(folders.front());
  for (std::size_t i = 1; i < folders.size(); ++i) {
    while (!path_within(folders[i], candidate)) {
      const fs::path parent = candidate.parent_path();
      if (parent == candidate || parent.empty()) break;
      candidate = parent;
    }
  }
  return candidate;
}

std::optional<fs::path> capture_folder_of(std::string_view path) {
  const fs::path p(path);
  if (!p.is_absolute()) return std::nullopt;
  std::error_code ec;
  const auto status = fs::status(p, ec);
  if (ec) return std::nullopt;
  if (fs::is_directory(status)) return normal(p);
  if (fs::is_regular_file(status)) return normal(p).parent_path();
  return std::nullopt;
}

std::optional<fs::path> real_below(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(path, ec);
  const fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec || !path_within(path, root)) return std::nullopt;
  const fs::path relative = normal(path).lexically_relative(normal(root));
  if (real != normal(relative == "." ? real_root : real_root / relative)) return std::nullopt;
  return real;
}

std::optional<fs::path> capture_root_from(const json& document, std::string_view save_folder,
                                          const std::vector<fs::path>& save_folders) {
  const auto home = std::getenv("HOME");
  // A root never climbs to the whole disk or the home folder, nor above a save folder.
  auto fit = [&](const fs::path& root) {
    if (root.empty() || root == root.root_path()) return false;
    const auto above_home = [&](const fs::path& folder) { return home && *home && path_within(fs::path(home), folder); };
    if (above_home(root)) return false;
    // A save folder that is the home folder (or above it) would open the whole home.
    return std::ranges::any_of(save_folders,
                               [&](const fs::path& folder) { return !above_home(folder) && path_within(root, folder); });
  };
  std::vector<fs::path> folders;
  for_each_history_path(document, [&](const std::string& path) {
    const std::string t = trimmed(path);
    if (t.empty()) return;
    auto folder = capture_folder_of(t);
    if (!folder || !fit(*folder)) return;
    const bool reached = std::ranges::any_of(save_folders, [&](const fs::path& save) {
      return path_within(*folder, save) && real_below(*folder, save);
    });
    if (reached) folders.push_back(std::move(*folder));
  });
  std::error_code ec;
  if (!folders.empty()) {
    const fs::path root = common_folder_of(folders);
    if (fit(root) && fs::is_directory(root, ec)) return root;
  }
  const std::string save = trimmed(save_folder);
  if (!save.empty() && fs::path(save).is_absolute() && fit(normal(save)) && fs::is_directory(save, ec)) {
    return normal(save);
  }
  return std::nullopt;
}

json relativize_history_paths(const json& document, const fs::path& root) {
  json copy = document;
  if (!copy.is_object()) return copy;
  auto history = copy.find("captureHistory");
  if (history == copy.end() || !history->is_object()) return copy;
  auto entries = history->find("entries");
  if (entries == history->end() || !entries->is_array()) return copy;
  for (auto& entry : *entries) {
    if (!entry.is_object()) continue;
    auto path = entry.find("path");
    if (path == entry.end() || !path->is_string()) continue;
    const fs::path p(path->get<std::string>());
    if (!p.is_absolute() || !path_within(p, root)) continue;
    const fs::path relative = normal(p).lexically_relative(normal(root));
    *path = relative == "." ? std::string() : relative.generic_string();
  }
  return copy;
}

std::vector<BackupCaptureFile> backup_capture_files(const json& document, const fs::path& root,
                                                    const CaptureFileExclusions& exclusions) {
  std::vector<BackupCaptureFile> files;
  std::set<std::string> names;
  for_each_history_path(document, [&](const std::string& text) {
    const fs::path path = normal(fs::path(trimmed(text)));
    auto judged = judge_archiving(path, root, {exclusions.data_dir, exclusions.destination});
    if (!judged.verdict.allowed()) return;
    std::string name = kBackupCapturesPrefix + utf8_lossy(path.lexically_relative(normal(root)).generic_string());
    if (!names.insert(name).second) return;
    files.push_back({path, std::move(name), std::move(judged.real_path)});
  });
  return files;
}

}  // namespace pixtrove
