#pragma once
// The run-time path scopes: which local files pages may load by asset URL (asset
// scope) and reach through the file-system plug-in (fs scope). Folders the user
// picked in the folder dialog are kept across restarts in persisted-scope.json in
// the data directory; the data directory and the settings' save folders are set
// anew at each start, so a folder the settings no longer name drops out. Thread-safe. The file-system plug-in allows a path when its grant's scope or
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
  // Replaces the entries that follow the current settings (not persisted).
  void set_derived(std::vector<ScopeEntry> entries);
  // Whether the path, with every symlink resolved, lies inside an entry that is still
  // not too broad, and is not one of the data directory's own stores (by name or,
  // for a hard link, by file identity).
  bool is_allowed(const std::filesystem::path& path) const;
  std::vector<ScopeEntry> entries() const;
  void set_data_dir(std::optional<std::filesystem::path> dir);
  std::optional<std::filesystem::path> data_dir() const;

 private:
  mutable std::mutex mutex_;
  std::vector<ScopeEntry> entries_;
  std::vector<ScopeEntry> derived_;
  std::optional<std::filesystem::path> data_dir_;
};

// The data directory's stores (settings, session, history, key files, this scope
// file) are never served or touched by pages, whatever the scope says.
bool is_protected_store(const std::filesystem::path& path, const std::filesystem::path& data_dir);
// The same file as one of those stores under another name (a hard link).
bool is_same_file_as_protected_store(const std::filesystem::path& path, const std::filesystem::path& data_dir);

// An allow-list pattern of the configuration ("$PICTURES/**" and the like) as an
// entry; nothing when its folder is unknown.
std::optional<ScopeEntry> resolve_scope_pattern(const std::string& pattern);

// A path that must never be put into a page-readable scope: anything not absolute,
// the home folder or one of its ancestors (the root included), or a system tree
// (/proc, /sys, /dev, /etc, /boot, /usr, /var, /bin, /lib*, /sbin, and /run except
// the user's media mounts below /run/media/<user>), checked with and without
// symlinks resolved.
bool is_too_broad_for_scope(const std::filesystem::path& path);

// The process-wide scopes, made on first use: the asset scope from the configured
// allow list, both from the entries persisted by earlier runs.
PathScope& asset_scope();
PathScope& fs_scope();

// Allows a folder the user picked (recursive: with everything below it, else its
// direct files) or, when the path names an existing file, that file, in both scopes,
// and persists the change. Refuses what is too broad.
Status allow_path_in_scopes(const std::filesystem::path& path, bool recursive);

// Sets the folders that follow the current settings and the data directory in both
// scopes, each with everything below it, replacing the previous set; nothing is
// persisted. Folders that are too broad are left out and listed in the result.
std::vector<std::filesystem::path> set_settings_folders_in_scopes(const std::vector<std::filesystem::path>& folders);

// Reading and writing the persisted entries (atomic write).
struct PersistedScopes {
  std::vector<ScopeEntry> fs;
  std::vector<ScopeEntry> asset;
};
Result<PersistedScopes> load_persisted_scopes(const std::filesystem::path& file);
Status save_persisted_scopes(const std::filesystem::path& file, const PersistedScopes& scopes);

}  // namespace pixtrove::shell
