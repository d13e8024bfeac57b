#pragma once
// One call from a page as the transport hands it on: after the permission check,
// application commands go to the command hook and plug-in commands ("plugin:..."
// keys) to the shell's plug-in commands.
#include <functional>
#include <string>

namespace pixtrove::shell {

struct InvokeRequest {
  std::string command;       // the name or key as called
  std::string payload_json;  // JSON text of the argument object ("{}" when none was given)
  bool payload_is_bytes = false;  // the page sent raw bytes instead of an object
  std::string window_label;  // the calling window
  std::string origin;        // the calling page's origin at the time of the call
};

// Settles a call: ok with the answer's JSON text, or a rejection whose value is
// the JSON text of the rejection (normally a JSON string). Called exactly once,
// from any thread.
using InvokeResolver = std::function<void(bool ok, std::string json_text)>;

// The application's command hook: returns false for a name it does not know, and
// then has not used the resolver.
using CommandHook = std::function<bool(InvokeRequest request, InvokeResolver resolve)>;

void set_command_hook(CommandHook hook);
// The installed hook (empty before installation).
CommandHook command_hook();

// Runs on the main thread before a page call is routed (not before event
// subscriptions, which need nothing of the application): the application finishes
// its deferred set-up there, so no call can reach a command before it.
void set_before_page_call(std::function<void()> hook);
void run_before_page_call();

// The rejection text for a command that nothing handles.
std::string command_not_found_text(const std::string& command);

}  // namespace pixtrove::shell
