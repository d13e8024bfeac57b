#pragma once
// The run-time path scopes: which local files pages may load by asset URL (asset
// scope) and reach through the file-system plug-in (fs scope). They grow at run time
// and are kept across restarts in persisted-scope.json in the data directory.
// Thread-safe. The file-system plug-in allows a path when its grant's scope or
// fs_scope() does, and never one of the data directory's stores.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace pixtrove::shell {

inline constexpr const char* kPersistedScopeFile = "persisted-scope.json";

struct ScopeEntry {
  enum class Kind { File, Directory, Tree };  // Tree: the folder and everything below it
  Kind kind;
  std::filesystem::path path;
  bool operator==(const ScopeEntry&) const = default;
};

class PathScope {
 public:
  // Adds the entry unless already present; returns whether it was new.
  bool allow(ScopeEntry entry);
  // Whether the path, with every symlink resolved, lies inside an entry and is not
  // one of the data directory's own stores.
  bool is_allowed(const std::filesystem::path& path) const;
  std::vector<ScopeEntry> entries() const;
  void set_data_dir(std::optional<std::filesystem::path> dir);
  std::optional<std::filesystem::path> data_dir() const;

 private:
  mutable std::mutex mutex_;
  std::vector<ScopeEntry> entries_;
  std::optional<std::filesystem::path> data_dir_;
};

// The data directory's stores (settings, session, history, key files, this scope
// file) are never served or touched by pages, whatever the scope says.
bool is_protected_store(const std::filesystem::path& path, const std::filesystem::path& data_dir);

// An allow-list pattern of the configuration ("$PICTURES/**" and the like) as an
// entry; nothing when its folder is unknown.
std::optional<ScopeEntry> resolve_scope_pattern(const std::string& pattern);

// A path that must never be put into a page-readable scope: the root, the home
// folder itself, or anything that is not absolute.
bool is_too_broad_for_scope(const std::filesystem::path& path);

// The process-wide scopes, made on first use: the asset scope from the configured
// allow list, both from the entries persisted by earlier runs.
PathScope& asset_scope();
PathScope& fs_scope();

// Allows a folder (recursive: with everything below it, else its direct files) or,
// when the path names an existing file, that file, in both scopes, and persists the
// change. Refuses the root, the home folder itself and relative paths.
Status allow_path_in_scopes(const std::filesystem::path& path, bool recursive);

// Reading and writing the persisted entries (atomic write).
struct PersistedScopes {
  std::vector<ScopeEntry> fs;
  std::vector<ScopeEntry> asset;
};
Result<PersistedScopes> load_persisted_scopes(const std::filesystem::path& file);
Status save_persisted_scopes(const std::filesystem::path& file, const PersistedScopes& scopes);

}  // namespace pixtrove::shell
