#pragma once
// The shell's own plug-in commands ("plugin:module|command" keys): events, the
// calling page's window, opening links. They run on the main thread after the
// permission check.
#include <nlohmann/json_fwd.hpp>

#include <QString>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/permission_tables.h"
#include "shell/invoke.h"

class QWebEnginePage;

namespace pixtrove::shell {

class PageBridge;

struct ShellCall {
  PageBridge* bridge;  // the calling page's bridge (alive for the call's synchronous part)
  const QString& document;  // the key of the calling document
  const nlohmann::json& args;
  const InvokeResolver& resolve;
  // The scopes of the grants that allowed the call (file-system grants of the main window).
  const std::vector<config::ScopeLists>& scopes;
};

// A handler settles the call through call.resolve, at once or later from any thread.
using ShellCommand = std::function<void(const ShellCall& call)>;

void register_shell_command(std::string_view key, ShellCommand command);
const ShellCommand* find_shell_command(std::string_view key);

// Registers the event, window, file-reading and link-opening commands. Idempotent.
void register_builtin_shell_commands();

// Settling helpers for handlers.
void resolve_value(const InvokeResolver& resolve, const nlohmann::json& value);
void reject_text(const InvokeResolver& resolve, const std::string& text);

}  // namespace pixtrove::shell
