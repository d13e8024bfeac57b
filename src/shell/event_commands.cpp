// The event plug-in: pages subscribe to, unsubscribe from and send named events.
#include <nlohmann/json.hpp>

#include "core/events.h"
#include "shell/page_bridge.h"
#include "shell/shell_commands.h"

namespace pixtrove::shell {
namespace {

using nlohmann::json;

// The event name of a call, or empty after rejecting it.
std::string event_name(const ShellCall& call) {
  const json& name = call.args.contains("event") ? call.args["event"] : json();
  if (!name.is_string() || !is_valid_event_name(name.get<std::string>())) {
    reject_text(call.resolve, "Shell error: invalid event name " + (name.is_string() ? name.get<std::string>() : name.dump()));
    return {};
  }
  return name.get<std::string>();
}

int handler_id(const ShellCall& call, const char* key) {
  const json& id = call.args.contains(key) ? call.args[key] : json();
  return id.is_number_integer() ? id.get<int>() : -1;
}

void listen(const ShellCall& call) {
  std::string name = event_name(call);
  if (name.empty()) return;
  int id = handler_id(call, "handler");
  if (id < 0 || !call.bridge->add_listener(call.document, id, name)) {
    reject_text(call.resolve, "Shell error: invalid or duplicate event handler id");
    return;
  }
  resolve_value(call.resolve, id);
}

void unlisten(const ShellCall& call) {
  call.bridge->remove_listener(call.document, handler_id(call, "eventId"));
  resolve_value(call.resolve, nullptr);
}

// The deep-link plug-in's events carry links handed in from outside (sign-in
// callbacks); a page sending one could start a sign-in exchange of its choosing.
bool is_reserved_for_back_end(std::string_view name) { return name.starts_with("deep-link://"); }

void emit_event(const ShellCall& call) {
  std::string name = event_name(call);
  if (name.empty()) return;
  if (is_reserved_for_back_end(name)) {
    reject_text(call.resolve, "Shell error: pages may not send the event " + name);
    return;
  }
  const json payload = call.args.contains("payload") ? call.args["payload"] : json();
  Status sent = emit_app_event(name, payload);
  if (!sent.ok()) {
    reject_text(call.resolve, sent.error().message());
    return;
  }
  resolve_value(call.resolve, nullptr);
}

}  // namespace

void register_event_commands() {
  register_shell_command("plugin:event|listen", listen);
  register_shell_command("plugin:event|unlisten", unlisten);
  register_shell_command("plugin:event|emit", emit_event);
  // Delivery is never narrowed to one window, so emit_to is emit.
  register_shell_command("plugin:event|emit_to", emit_event);
}

}  // namespace pixtrove::shell
