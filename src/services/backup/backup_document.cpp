/*
 * Builds the JSON parts of a backup and decides which capture files enter the archive and under
 * what names. plan_backup_captures takes the paths from a document's history, has each one judged
 * and groups the accepted files by save folder into roots. Those roots are what
 * build_backup_manifest lists and what relativize_history_paths uses to shorten the paths, so the
 * three must work from the same roots for entries and files to match. Paths are compared as
 * normalised text; real_below also resolves links on disk.
 */
#include "services/backup/backup_document.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "build_info.h"
#include "core/events.h"
#include "core/text.h"
#include "core/utc_time.h"
#include "core/utf8.h"
#include "services/library/capture_history_store.h"
#include "services/settings/settings_json.h"

namespace pixtrove {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool flag_or(const json& opts, const char* key, bool fallback) {
  const auto it = opts.find(key);
  // A value of the wrong type counts as absent: the string "false" for includeHistory leaves the
  // fallback true.
  return it != opts.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The text paths of the history's entries, in their order.
template <typename Fn>
void for_each_history_path(const json& document, Fn&& fn) {
  // A document of another shape yields no paths and no error; this covers the null captureHistory
  // written when history is not exported.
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

// Works on the text alone: "/a/./b/../c" becomes "/a/c" without a look at the disk or at links.
fs::path normal(const fs::path& p) { return p.lexically_normal(); }

}  // namespace

BackupExportFlags read_backup_export_flags(const json& opts) {
  BackupExportFlags flags;
  if (!opts.is_object()) return flags;
  flags.include_settings = flag_or(opts, "includeSettings", true);
  flags.include_history = flag_or(opts, "includeHistory", true);
  // The files to archive are found through the history entries, so a zip without history would
  // have nothing to go by.
  flags.zip = flag_or(opts, "includeCaptureFilesZip", false) && flags.include_history;
  return flags;
}

// A null pointer leaves a part out, but its key is still written with null, so the document has
// the same top-level keys either way.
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
      // Erased from the JSON copy only; the caller's settings keep the password.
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

json build_backup_manifest(const std::vector<BackupRoot>& roots) {
  json listed = json::array();
  for (const auto& root : roots) listed.push_back({{"entryFolder", root.entry_folder}, {"path", path_to_text(root.path)}});
  return {{"captureRootAtExport", roots.empty() ? std::string() : path_to_text(roots.front().path)},
          {"captureRoots", std::move(listed)},
          {"hasCaptures", true},
          {"pixtroveZipFormatVersion", 1}};
}

// The ratio is 1.0 when a phase closes and null otherwise, so an opening call sends indeterminate
// true with a null ratio.
void emit_backup_progress(std::string_view operation, std::string_view phase, bool closes, bool opens) {
  const json payload = {{"indeterminate", opens},
                        {"operation", operation},
                        {"phase", phase},
                        {"ratio", closes ? json(1.0) : json(nullptr)}};
  (void)emit_app_event("backup-progress", payload);
}

// The replace handler matters for file names that are not valid UTF-8, on which dump would
// otherwise throw.
std::string backup_json_text(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

std::string backup_base_name(std::chrono::system_clock::time_point now) {
  return kBackupCopyPrefix + utc_time_text(now, "%Y-%m-%d");
}

// Has the time of day as well, so copies made at different times on one day get different names,
// and uses hyphens where a time would normally have colons.
std::string backup_copy_name(std::chrono::system_clock::time_point now, std::string_view extension) {
  return kBackupCopyPrefix + utc_time_text(now, "%Y-%m-%dT%H-%M-%S.%3fZ") + std::string(extension);
}

// Compares whole components, so "/a/bc" is not within "/a/b": the parts "/" and "a" match, then
// "bc" differs from "b". A path counts as within itself.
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

std::optional<fs::path> real_below(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(path, ec);
  const fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec || !path_within(path, root)) return std::nullopt;
  const fs::path relative = normal(path).lexically_relative(normal(root));
  // Holds only if no link below the root redirects the path. With root /s linking to /d, /s/x.png
  // resolves to /d/x.png and passes; if /s/sub links to /e, /s/sub/x.png resolves to /e/x.png
  // instead of /d/sub/x.png and is refused. The "." case is the root itself, where joining would
  // leave a trailing slash and spoil the comparison.
  if (real != normal(relative == "." ? real_root : real_root / relative)) return std::nullopt;
  return real;
}

json relativize_history_paths(const json& document, const std::vector<BackupRoot>& roots,
                              const std::set<std::string>* archived) {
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
    if (!p.is_absolute()) continue;
    // The set is looked up by trimmed, normalised text, the same form plan_backup_captures gives
    // its file paths. A null set means no filter; an entry not in the set keeps its absolute path.
    if (archived && !archived->contains(normal(fs::path(trimmed(p.native()))).native())) continue;
    const auto root = std::ranges::find_if(roots, [&](const BackupRoot& r) { return path_within(p, r.path); });
    if (root == roots.end()) continue;
    const fs::path relative = normal(p).lexically_relative(normal(root->path));
    // For root /p/Shots, the file /p/Shots/a/b.png becomes "a/b.png" when the entry folder is
    // empty and "Shots/a/b.png" when it is "Shots". The root itself gives an empty rest, so no
    // slash is added.
    const std::string rest = relative == "." ? std::string() : relative.generic_string();
    *path = root->entry_folder.empty() ? rest : root->entry_folder + (rest.empty() ? "" : "/" + rest);
  }
  return copy;
}

namespace {

// The save folders that may be roots: none inside another (the outer one holds its
// captures), never the whole disk.
std::vector<fs::path> outermost_save_folders(const std::vector<fs::path>& folders) {
  std::vector<fs::path> out;
  for (const auto& folder : folders) {
    const fs::path f = normal(folder);
    if (!f.is_absolute() || f == f.root_path()) continue;
    const bool inside_another = std::ranges::any_of(folders, [&](const fs::path& other) {
      const fs::path o = normal(other);
      // The disk root is dropped from the result, so it must not count as an outer folder either;
      // otherwise "/" and "/p" together would leave no folder at all.
      return o != f && o != o.root_path() && path_within(f, o);
    });
    if (!inside_another && std::ranges::find(out, f) == out.end()) out.push_back(f);
  }
  return out;
}

// A further root's folder in the archive: its own name, unless that is taken (by a
// first component of the first root's entries or an earlier root), hidden or empty.
std::string entry_folder_for(const fs::path& root, const std::set<std::string>& taken) {
  std::string base = utf8_lossy(root.filename().string());
  if (base.empty() || base.starts_with(".")) base = "Captures";
  std::string name = base;
  // With "Shots" taken the name is "Shots (2)", and with that taken too "Shots (3)".
  for (std::size_t n = 2; taken.contains(name); ++n) name = base + " (" + std::to_string(n) + ")";
  return name;
}

// Without a slash find gives npos and the whole text is returned, so a file directly in the root
// reserves its own name.
std::string first_component(const std::string& relative) { return relative.substr(0, relative.find('/')); }

}  // namespace

BackupCapturePlan plan_backup_captures(const json& document, const CaptureArchiveContext& context) {
  CaptureArchiveContext scoped = context;
  // Judging must use this reduced list, because verdict.save_folder is an index into it and
  // by_folder has one slot per folder in it.
  scoped.save_folders = outermost_save_folders(context.save_folders);
  struct Found {
    fs::path path;
    ZipArchiveWriter::JudgedFile judged;
  };
  std::vector<std::vector<Found>> by_folder(scoped.save_folders.size());
  BackupCapturePlan plan;
  std::set<std::string> seen;
  for_each_history_path(document, [&](const std::string& text) {
    const std::string t = trimmed(text);
    if (t.empty()) return;
    const fs::path path = normal(fs::path(t));
    // Several history entries may name the same file; only the first is judged, so a file is
    // neither archived nor reported twice.
    if (!seen.insert(path.native()).second) return;
    auto verdict = judge_archiving(path, scoped);
    if (!verdict.save_folder) {
      plan.left_out.push_back({t, verdict.reason});
      return;
    }
    by_folder[*verdict.save_folder].push_back({path, {std::move(verdict.real_path), verdict.device, verdict.inode}});
  });
  std::set<std::string> taken;
  for (std::size_t folder = 0; folder < by_folder.size(); ++folder) {
    const auto& found = by_folder[folder];
    // Folders without accepted files make no root, so the first root is the first save folder that
    // has some.
    if (found.empty()) continue;
    BackupRoot root{scoped.save_folders[folder], {}};
    std::vector<std::string> relatives;
    for (const auto& f : found) relatives.push_back(utf8_lossy(f.path.lexically_relative(root.path).generic_string()));
    if (plan.roots.empty()) {
      // The first root's files sit directly under the captures prefix, so their top-level names
      // are reserved before later roots choose a folder there.
      for (const auto& r : relatives) taken.insert(first_component(r));
    } else {
      root.entry_folder = entry_folder_for(root.path, taken);
      taken.insert(root.entry_folder);
    }
    const std::string prefix = kBackupCapturesPrefix + (root.entry_folder.empty() ? "" : root.entry_folder + "/");
    // Each file keeps the judged real path, device and inode beside its archive name, so the
    // writer is handed the identity that was judged along with the path.
    for (std::size_t i = 0; i < found.size(); ++i) plan.files.push_back({found[i].path, prefix + relatives[i], found[i].judged});
    plan.roots.push_back(std::move(root));
  }
  return plan;
}

// With nothing left out the result is an empty array, not null.
json left_out_to_json(const std::vector<LeftOutCapture>& left_out) {
  json list = json::array();
  for (const auto& item : left_out) list.push_back({{"path", item.path}, {"reason", item.reason}});
  return list;
}

}  // namespace pixtrove
