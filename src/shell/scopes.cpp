/*
 * Decides whether a path lies within a set of allowed files, folders and trees, and keeps the
 * entries added at run time on disk. Two process-wide scopes are seeded on first use, both from
 * the scope file and the asset one also from configured patterns. allow_path_in_scopes adds to
 * both and saves, while set_settings_folders_in_scopes replaces a derived part that is never
 * saved. A check resolves symlinks, refuses protected stores and only then looks for a matching
 * entry.
 */
#include "shell/scopes.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "config/app_context.h"
#include "core/bounded_file.h"
#include "core/bounded_json.h"
#include "core/data_dir.h"
#include "core/logging.h"
#include "platform/atomic_file.h"
#include "platform/known_folders.h"
#include "platform/xdg_dirs.h"

namespace fs = std::filesystem;

namespace pixtrove::shell {
namespace {

constexpr const char* kTarget = "pixtrove_client_lib::shell::scopes";
constexpr std::uint64_t kMaxScopeFileBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxScopeFileDepth = 16;

// weakly_canonical resolves the part of the path that exists and keeps the rest, so a file still
// to be created can be checked too. The trailing slash has to go because it adds an empty last
// component, which would upset parent_path and is_within.
fs::path canonical_or_lexical(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  if (ec) c = p.lexically_normal();
  if (c.has_relative_path() && c.filename().empty()) c = c.parent_path();  // "/a/b/" → "/a/b"
  return c;
}

// Compares whole components, so /a/bc is not within /a/b, while /a/b is within itself. Both paths
// should be in the form canonical_or_lexical gives.
bool is_within(const fs::path& child, const fs::path& parent) {
  auto [p, c] = std::mismatch(parent.begin(), parent.end(), child.begin(), child.end());
  return p == parent.end();
}

// These names are the scope file's format and kind_from_name reads them back; a name changed on
// one side only makes saved entries drop out on loading.
const char* kind_name(ScopeEntry::Kind k) {
  switch (k) {
    case ScopeEntry::Kind::File: return "file";
    case ScopeEntry::Kind::Directory: return "directory";
    case ScopeEntry::Kind::Tree: return "tree";
  }
  return "file";
}

std::optional<ScopeEntry::Kind> kind_from_name(const std::string& s) {
  if (s == "file") return ScopeEntry::Kind::File;
  if (s == "directory") return ScopeEntry::Kind::Directory;
  if (s == "tree") return ScopeEntry::Kind::Tree;
  return std::nullopt;
}

nlohmann::ordered_json entries_to_json(const std::vector<ScopeEntry>& entries) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : entries) out.push_back({{"path", e.path.string()}, {"kind", kind_name(e.kind)}});
  return out;
}

std::optional<std::string> user_name() {
  // sysconf may return -1 for no fixed limit, hence the fallback size. The name is looked up by
  // effective user id, not taken from the environment, and copied out because pw_name points into
  // the buffer.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  return std::string(found->pw_name);
}

// Expects a normalised path, whose first component is "/". So /usr/share stops at "usr" and is a
// system tree, while /home/x passes all the tests and is not.
bool is_system_tree(const fs::path& path) {
  auto part = path.begin();
  if (part == path.end() || *part != "/" || ++part == path.end()) return false;
  const std::string top = part->string();
  for (const char* tree : {"proc", "sys", "dev", "etc", "boot", "usr", "var", "bin", "sbin"}) {
    if (top == tree) return true;
  }
  // Covers lib64 and similar siblings as well as lib.
  if (top.starts_with("lib")) return true;
  if (top != "run") return false;
  // /run/media/<user>/<mount>... is where removable media of this user appear.
  if (++part == path.end() || *part != "media") return true;
  if (++part == path.end()) return true;
  const auto user = user_name();
  // When the user's name cannot be found, the path counts as a system tree.
  return !user || part->string() != *user;
}

// The path as given (made lexically normal) and with its symlinks resolved.
bool lexical_or_resolved_too_broad(const fs::path& path, const std::optional<fs::path>& home) {
  // The lexical form catches a path named inside a system tree, the resolved one a
  // harmless-looking link that leads into it.
  for (const fs::path& form : {path.lexically_normal(), canonical_or_lexical(path)}) {
    fs::path c = form;
    if (c.has_relative_path() && c.filename().empty()) c = c.parent_path();
    if (c == c.root_path() || is_system_tree(c)) return true;
    // The arguments run from home to c: a path is refused when it contains the home folder. With
    // home /home/u, both /home and /home/u are too broad, but /home/u/Pictures is not.
    if (home && (is_within(home->lexically_normal(), c) || is_within(canonical_or_lexical(*home), c))) return true;
  }
  return false;
}

// An entry without a string path, with an unknown kind or too broad is skipped and the others are
// kept; a value that is not an array gives no entries.
std::vector<ScopeEntry> entries_from_json(const nlohmann::json& list) {
  std::vector<ScopeEntry> out;
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    if (!item.is_object() || !item.contains("path") || !item["path"].is_string()) continue;
    const auto kind = kind_from_name(item.value("kind", std::string()));
    const fs::path path = item["path"].get<std::string>();
    // A hand-edited file must not widen the scope beyond what the app itself adds.
    if (!kind || is_too_broad_for_scope(path)) continue;
    out.push_back({*kind, path});
  }
  return out;
}

// Entries grown at run time, kept in the scope file; the mutex also orders its writers.
struct Persisted {
  std::mutex mutex;
  PersistedScopes grown;
  // Empty until a scope is seeded with a data folder; while it is, grown entries stay in memory
  // only.
  std::optional<fs::path> file;
};

Persisted& persisted() {
  static Persisted p;
  return p;
}

// A scope with its starting set (the asset scope's from the configuration; the fs
// scope starts empty, its grants carry their own paths) and the entries persisted
// by earlier runs. Lives until the process ends.
PathScope* seeded_scope(std::vector<ScopeEntry> PersistedScopes::*which, bool with_configured_allow_list) {
  auto* made = new PathScope;
  PathScope& scope = *made;
  if (with_configured_allow_list && config::app_context_installed()) {
    for (const auto& pattern : config::app_context().config.app.security.asset_scope_allow) {
      if (auto entry = resolve_scope_pattern(pattern)) scope.allow(*entry);
    }
  }
  Result<fs::path> data_dir = resolve_data_dir();
  if (!data_dir) {
    log::warn(kTarget, "no data directory, scope changes are not kept: {}", data_dir.error().message());
    return made;
  }
  scope.set_data_dir(*data_dir);
  Persisted& p = persisted();
  std::lock_guard lock(p.mutex);
  // Whichever scope is seeded first loads the file for both. The path is set before loading, so a
  // failed load is not tried again and the entries start out empty.
  if (!p.file) {
    p.file = *data_dir / kPersistedScopeFile;
    Result<PersistedScopes> loaded = load_persisted_scopes(*p.file);
    if (loaded) p.grown = std::move(*loaded);
    else log::warn(kTarget, "ignoring the persisted scopes: {}", loaded.error().message());
  }
  for (const auto& entry : p.grown.*which) scope.allow(entry);
  return made;
}

}  // namespace

// Returns true only for a new entry, which tells the caller whether there is something to save.
// Breadth is not checked here, and derived entries are not consulted, so a folder also present
// there is still recorded in its own right.
bool PathScope::allow(ScopeEntry entry) {
  std::lock_guard lock(mutex_);
  if (std::find(entries_.begin(), entries_.end(), entry) != entries_.end()) return false;
  entries_.push_back(std::move(entry));
  return true;
}

void PathScope::set_derived(std::vector<ScopeEntry> entries) {
  std::lock_guard lock(mutex_);
  derived_ = std::move(entries);
}

bool PathScope::is_allowed(const fs::path& path) const {
  // A relative path would depend on the working directory.
  if (!path.is_absolute()) return false;
  // Resolved first, so a link inside an allowed folder is judged by where it leads.
  const fs::path target = canonical_or_lexical(path);
  std::vector<ScopeEntry> entries;
  std::optional<fs::path> data_dir;
  {
    // Copies under the lock and works on the copies, so the file system calls below do not hold up
    // other threads.
    std::lock_guard lock(mutex_);
    entries = entries_;
    entries.insert(entries.end(), derived_.begin(), derived_.end());
    data_dir = data_dir_;
  }
  if (data_dir) {
    const fs::path dir = canonical_or_lexical(*data_dir);
    // Comes before the entries, so even a tree covering the data folder does not open the stores.
    // The second test catches a hard link to a store under another name.
    if (is_protected_store(target, dir) || is_same_file_as_protected_store(target, dir)) return false;
  }
  for (const auto& e : entries) {
    const fs::path base = canonical_or_lexical(e.path);
    // A folder replaced by a link to a system tree since it was allowed is no longer in scope.
    if (is_too_broad_for_scope(base)) continue;
    switch (e.kind) {
      case ScopeEntry::Kind::File:
        if (target == base) return true;
        break;
      case ScopeEntry::Kind::Directory:
        // Covers the folder and its direct children: for /a, /a/x matches but /a/b/x does not.
        if (target == base || target.parent_path() == base) return true;
        break;
      case ScopeEntry::Kind::Tree:
        if (is_within(target, base)) return true;
        break;
    }
  }
  return false;
}

// Leaves out the derived entries.
std::vector<ScopeEntry> PathScope::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void PathScope::set_data_dir(std::optional<fs::path> dir) {
  std::lock_guard lock(mutex_);
  data_dir_ = std::move(dir);
}

std::optional<fs::path> PathScope::data_dir() const {
  std::lock_guard lock(mutex_);
  return data_dir_;
}

namespace {

bool is_protected_store_name(const std::string& name) {
  // The ownership store, the record of the folders only a backup set, and an import's
  // journal and staged stores decide what the app may delete, send or put in place:
  // no page writes them.
  for (const std::string store : {"settings.json", "oauth-session.json", "capture-history.json", kPersistedScopeFile,
                                  "own-captures.json", "backup-set-folders.json", "import-journal.json",
                                  "import-settings.json", "import-capture-history.json"}) {
    // The store itself, its log, set-aside or backup siblings ("settings.json.tmp") and
    // the temporary file of a write under way (".settings.json.AbC123").
    if (name == store || name.starts_with(store + ".") || name.starts_with(store + "~") ||
        name.starts_with("." + store + ".")) {
      return true;
    }
  }
  // Matches "a.key" itself and names with more after it, such as "a.key.tmp" or ".a.key.X".
  return name.ends_with(".key") || name.find(".key.") != std::string::npos;
}

}  // namespace

// Covers only direct children of the data folder. The comparison is textual, so both paths must
// already be resolved, as is_allowed does.
bool is_protected_store(const fs::path& path, const fs::path& data_dir) {
  return path.parent_path() == data_dir && is_protected_store_name(path.filename().string());
}

bool is_same_file_as_protected_store(const fs::path& path, const fs::path& data_dir) {
  struct stat target {};
  // A file with one name can only be a store by its name, which is checked apart.
  if (::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode) || target.st_nlink < 2) return false;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_protected_store_name(it->path().filename().string())) continue;
    struct stat store {};
    // Inode numbers repeat between file systems, so the device has to match too.
    if (::stat(it->path().c_str(), &store) == 0 && store.st_dev == target.st_dev && store.st_ino == target.st_ino) {
      return true;
    }
  }
  return false;
}

std::optional<ScopeEntry> resolve_scope_pattern(const std::string& pattern) {
  ScopeEntry entry{ScopeEntry::Kind::File, {}};
  std::string base_text = pattern;
  if (base_text.ends_with("/**")) {
    entry.kind = ScopeEntry::Kind::Tree;
    base_text.resize(base_text.size() - 3);
  } else if (base_text.ends_with("/*")) {
    entry.kind = ScopeEntry::Kind::Directory;
    base_text.resize(base_text.size() - 2);
  }
  const auto slash = base_text.find('/');
  const std::string var = base_text.substr(0, slash);
  const std::string rest = slash == std::string::npos ? "" : base_text.substr(slash + 1);
  std::optional<fs::path> base;
  if (var == "$PICTURES") base = platform::known_folder(platform::KnownFolder::Pictures);
  else if (var == "$VIDEO") base = platform::known_folder(platform::KnownFolder::Videos);
  else if (var == "$DOCUMENT") base = platform::known_folder(platform::KnownFolder::Documents);
  else if (var == "$APPDATA") {
    if (auto d = platform::xdg_config_home()) base = *d / config::kAppIdentifier;
  } else if (var == "$APPLOCALDATA") {
    if (auto d = platform::xdg_data_home()) base = *d / config::kAppIdentifier;
  } else if (var.empty() && slash == 0) {
    base = fs::path("/");
  }
  if (!base) return std::nullopt;
  entry.path = rest.empty() ? *base : *base / rest;
  // An unset Pictures folder falls back to the home folder; never open that whole.
  if (is_too_broad_for_scope(entry.path)) return std::nullopt;
  return entry;
}

bool is_too_broad_for_scope(const fs::path& path) {
  // Empty and relative paths count as too broad, so callers need no separate test for them.
  if (path.empty() || !path.is_absolute()) return true;
  return lexical_or_resolved_too_broad(path, platform::absolute_env_dir("HOME"));
}

PathScope& asset_scope() {
  static PathScope* scope = seeded_scope(&PersistedScopes::asset, true);
  return *scope;
}

PathScope& fs_scope() {
  static PathScope* scope = seeded_scope(&PersistedScopes::fs, false);
  return *scope;
}

Status allow_path_in_scopes(const fs::path& path, bool recursive) {
  if (is_too_broad_for_scope(path)) {
    return AppError::invalid_argument("refusing to allow " + path.string() + " in the file scopes");
  }
  std::error_code ec;
  // A path that does not exist is not a regular file and is therefore allowed as a folder. For a
  // file, recursive has no effect.
  const ScopeEntry::Kind kind = fs::is_regular_file(path, ec)
                                    ? ScopeEntry::Kind::File
                                    : (recursive ? ScopeEntry::Kind::Tree : ScopeEntry::Kind::Directory);
  const ScopeEntry entry{kind, path.lexically_normal()};
  // Both scopes are used before the persisted mutex is taken. Their first use seeds them, which
  // locks that same mutex, so the other order would deadlock.
  const bool new_fs = fs_scope().allow(entry);
  const bool new_asset = asset_scope().allow(entry);
  if (!new_fs && !new_asset) return Status::success();

  Persisted& p = persisted();
  std::lock_guard lock(p.mutex);
  // Each list gets only what was new to its scope: a folder the asset scope already has from the
  // configuration is saved under fs alone.
  if (new_fs) p.grown.fs.push_back(entry);
  if (new_asset) p.grown.asset.push_back(entry);
  if (!p.file) return Status::success();
  // Saved while the lock is held, so an older set cannot overwrite a newer one. If saving fails,
  // the entry still stays allowed for this run.
  return save_persisted_scopes(*p.file, p.grown);
}

// The given folders replace the previous derived set, so one left out loses its derived access.
// Those too broad are returned and the rest still take effect.
std::vector<fs::path> set_settings_folders_in_scopes(const std::vector<fs::path>& folders) {
  std::vector<ScopeEntry> entries;
  std::vector<fs::path> refused;
  for (const auto& folder : folders) {
    if (is_too_broad_for_scope(folder)) {
      refused.push_back(folder);
      continue;
    }
    const ScopeEntry entry{ScopeEntry::Kind::Tree, folder.lexically_normal()};
    // Compared after normalising, so /a/./b and /a/b make one entry.
    if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(entry);
  }
  fs_scope().set_derived(entries);
  asset_scope().set_derived(std::move(entries));
  return refused;
}

// A missing file is a normal first start and gives empty lists; an unreadable or damaged one is an
// error, which seeded_scope logs before going on without it.
Result<PersistedScopes> load_persisted_scopes(const fs::path& file) {
  auto text = read_bounded_regular_file_if_present(file, {.max_bytes = kMaxScopeFileBytes, .no_follow = true});
  if (!text) return text.error();
  if (!*text) return PersistedScopes{};
  auto parsed = parse_json_bounded(**text, kMaxScopeFileDepth);
  if (!parsed || !parsed->is_object()) return AppError::json("damaged scope file " + file.string());
  const nlohmann::json& doc = *parsed;
  // A missing key gives null, which entries_from_json turns into an empty list.
  return PersistedScopes{entries_from_json(doc.value("fs", nlohmann::json())),
                         entries_from_json(doc.value("asset", nlohmann::json()))};
}

// Writes the complete set each time: an entry absent from scopes is gone from the file afterwards.
Status save_persisted_scopes(const fs::path& file, const PersistedScopes& scopes) {
  const nlohmann::ordered_json doc{{"fs", entries_to_json(scopes.fs)}, {"asset", entries_to_json(scopes.asset)}};
  const std::string text = doc.dump(2);
  return platform::write_file_atomically(file, text, platform::IfExists::ReplaceUnlessReadOnly);
}

}  // namespace pixtrove::shell
