#include "shell/call_gate.h"

#include <string>

#include "core/bounded_json.h"
#include "shell/invoke.h"

namespace pixtrove::shell {

Result<std::vector<config::ScopeLists>> gate_page_call(const config::CommandGrantTable& grants, std::string_view key,
                                                       const config::Caller& caller, std::string_view payload_text) {
  const std::string name(key);
  auto granted = config::check_command(grants, key, caller);
  if (!granted.ok()) {
    if (!key.starts_with("plugin:") && !grants.allowed.contains(name)) {
      return AppError::other(command_not_found_text(name));
    }
    return granted.error();
  }
  // The page may send any text, not only what JSON.stringify makes; deeper nesting
  // than any command takes would overflow the recursive copies and merges behind.
  if (!json_depth_within(payload_text, kBridgeJsonMaxDepth)) {
    return AppError::other("Command " + name + ": arguments nested deeper than " +
                           std::to_string(kBridgeJsonMaxDepth) + " levels");
  }
  return granted;
}

}  // namespace pixtrove::shell
