#pragma once
// Which window may call which command. The catalogue of named permissions and the
// capabilities are literal data; the grant table is resolved from them once, at
// first use, and never changes afterwards.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace pixtrove::config {

// One scope entry: {"path": pattern} for file-system grants, {"url": pattern} for links.
struct ScopeEntry {
  std::string key;
  std::string value;
  bool operator==(const ScopeEntry&) const = default;
};

struct PermissionRecord {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<ScopeEntry>> allowed_scope;
  std::optional<std::vector<ScopeEntry>> denied_scope;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Identifiers of the same catalogue, or "catalogue-key:identifier".
  std::vector<std::string> members;
};

struct Catalogue {
  std::optional<PermissionSet> default_set;
  std::map<std::string, PermissionRecord> permissions;
  std::map<std::string, PermissionSet> sets;
};

using PermissionCatalogue = std::map<std::string, Catalogue>;

struct CommandGrant {
  enum class Context { Local, Remote };
  Context context = Context::Local;
  std::string remote_url_pattern;    // only for a remote context
  std::vector<std::string> windows;  // window-label patterns
  std::vector<std::string> webviews;
  std::optional<std::uint64_t> scope;
};

struct ScopeLists {
  std::vector<ScopeEntry> allowed;
  std::vector<ScopeEntry> denied;
};

struct CommandGrantTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, ScopeLists> command_scopes;
  std::map<std::string, ScopeLists> catalogue_scopes;
};

inline constexpr const char* kAppCatalogueKey = "__app-acl__";

const PermissionCatalogue& permission_catalogue();
const CommandGrantTable& command_grant_table();

// Resolves the capabilities against a catalogue (exposed for tests).
Result<CommandGrantTable> resolve_command_grants(const PermissionCatalogue& catalogue);

// "plugin:" + module + "|" + command; a core module's key drops its "core:" prefix.
std::string command_key(std::string_view catalogue_key, std::string_view command);

// The caller of one command: its window and whether its page is one of our own.
struct Caller {
  std::string_view window_label;
  bool own_page = false;
};

// The scopes of every grant that lets this caller call the key, or the refusal
// "Command {key} not allowed by ACL".
Result<std::vector<ScopeLists>> check_command(const CommandGrantTable& table, std::string_view key,
                                              const Caller& caller);

}  // namespace pixtrove::config
