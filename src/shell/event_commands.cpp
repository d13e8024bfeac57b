// The event plug-in: pages subscribe to, unsubscribe from and send named events.
#include <nlohmann/json.hpp>

#include <mutex>
#include <set>
#include <utility>

#include "config/page_events.h"
#include "core/events.h"
#include "core/logging.h"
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

constexpr const char* kTarget = "pixtrove_client_lib::shell::events";
// Distinct refusals logged; a page sending endless new names gets no endless log.
constexpr std::size_t kMaxLoggedRefusals = 256;

// One log line per window and event: a page that keeps trying does not flood the log.
void log_refusal_once(const std::string& window, const std::string& event) {
  static std::mutex lock;
  static std::set<std::pair<std::string, std::string>> logged;
  {
    std::lock_guard guard(lock);
    if (logged.size() >= kMaxLoggedRefusals || !logged.emplace(window, event).second) return;
  }
  log::warn(kTarget, "refused the event {} sent by the page of window {}", event, window);
}

void emit_event(const ShellCall& call) {
  std::string name = event_name(call);
  if (name.empty()) return;
  // A page sends only its own page's events, never one of the back end's: a forged
  // shortcut action or sign-in result would act with the back end's authority.
  const std::string window = call.bridge->label().toStdString();
  if (!config::page_may_emit(window, name)) {
    log_refusal_once(window, name);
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
