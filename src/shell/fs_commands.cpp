// The file-system plug-in, as far as pages use it: reading a file and asking
// whether a path exists, inside the calling grant's scope or the run-time scope.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <system_error>

#include "core/base64.h"
#include "core/bounded_file.h"
#include "core/runtime.h"
#include "shell/scopes.h"
#include "shell/shell_commands.h"

namespace pixtrove::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Larger files are refused; the page then loads them by asset URL, which streams.
constexpr std::uintmax_t kMaxReadBytes = 64u * 1024 * 1024;

// A path is usable when a grant scope or the run-time scope allows it; the data
// directory's own stores never are.
bool path_allowed(const fs::path& path, const std::vector<config::ScopeLists>& grant_scopes) {
  if (fs_scope().is_allowed(path)) return true;
  PathScope granted;
  granted.set_data_dir(fs_scope().data_dir());
  for (const config::ScopeLists& scope : grant_scopes) {
    for (const config::ScopeEntry& entry : scope.denied) {
      if (entry.key != "path") continue;
      PathScope denied;
      if (auto e = resolve_scope_pattern(entry.value)) denied.allow(*e);
      if (denied.is_allowed(path)) return false;
    }
    for (const config::ScopeEntry& entry : scope.allowed) {
      if (entry.key != "path") continue;
      if (auto e = resolve_scope_pattern(entry.value)) granted.allow(*e);
    }
  }
  return granted.is_allowed(path);
}

// The call's absolute path when the scopes allow it; empty after rejecting the call.
fs::path allowed_path_arg(const ShellCall& call) {
  const json& value = call.args.contains("path") ? call.args["path"] : json();
  if (!value.is_string() || value.get_ref<const std::string&>().empty() ||
      !fs::path(value.get<std::string>()).is_absolute()) {
    reject_text(call.resolve, "Shell error: the path must be an absolute path");
    return {};
  }
  fs::path path(value.get<std::string>());
  if (!path_allowed(path, call.scopes)) {
    reject_text(call.resolve, "Shell error: forbidden path: " + path.string());
    return {};
  }
  return path;
}

void read_file(const ShellCall& call) {
  fs::path path = allowed_path_arg(call);
  if (path.empty()) return;
  // Reading may block on a slow disk, so it leaves the main thread.
  runtime::spawn([path, resolve = call.resolve] {
    // A FIFO or device in scope must not hold a pool thread.
    auto bytes = read_bounded_regular_file(path, kMaxReadBytes);
    if (!bytes.ok()) {
      reject_text(resolve, bytes.error().message());
      return;
    }
    resolve_value(resolve, base64_encode(bytes.value()));
  });
}

void exists(const ShellCall& call) {
  fs::path path = allowed_path_arg(call);
  if (path.empty()) return;
  std::error_code ec;
  resolve_value(call.resolve, fs::exists(path, ec));
}

}  // namespace

void register_fs_commands() {
  register_shell_command("plugin:fs|read_file", read_file);
  register_shell_command("plugin:fs|exists", exists);
}

}  // namespace pixtrove::shell
