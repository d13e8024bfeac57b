/*
 * Takes a page's call from its name to its answer. The table's mode decides whether run_command
 * runs on the calling thread or as a runtime task; it then parses the payload, decodes the
 * arguments and hands them to a deferred body if one is registered, otherwise to the ordinary one.
 * Success resolves with JSON text, and failure with the error message encoded as a JSON string.
 */
#include "app/dispatcher.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <exception>
#include <memory>

#include "app/command_arguments.h"
#include "app/command_registry.h"
#include "app/command_table.h"
#include "app/immediate_commands.h"
#include "core/logging.h"
#include "core/runtime.h"

namespace pixtrove {
namespace {

constexpr const char* kTarget = "pixtrove_client_lib::app::dispatcher";

using nlohmann::json;

std::string rejection_json(const AppError& error) {
  return json(error.message()).dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<std::string> run_body(const CommandSpec& spec, const shell::InvokeRequest& request, const json& args) {
  // Immediate commands bypass the handler registry, so they need no registered body.
  if (spec.mode == CommandMode::Immediate) return run_immediate_command(spec.name);
  const CommandBody* body = find_command_handler(spec.name);
  if (body == nullptr) {
    return AppError::other("Command " + std::string(spec.name) + " is not available in this build yet");
  }
  try {
    return (*body)(CommandContext{request.window_label, request.origin}, args);
  } catch (const std::exception& e) {
    // A body must never leave its call without an answer.
    log::error(kTarget, "command {} failed unexpectedly: {}", spec.name, e.what());
    return AppError::other(std::string("Command ") + std::string(spec.name) + " failed: " + e.what());
  }
}

void settle(const shell::InvokeResolver& resolve, Result<std::string> answer) {
  if (answer.ok()) {
    resolve(true, std::move(answer).value());
  } else {
    resolve(false, rejection_json(answer.error()));
  }
}

// The call is settled by the first reply, whenever and wherever it comes.
void run_deferred(const DeferredCommandHandler& body, const CommandSpec& spec, const shell::InvokeRequest& request,
                  const json& args, const shell::InvokeResolver& resolve) {
  // Copies of the reply share this one flag, since std::function may be copied freely. The atomic
  // exchange lets exactly one caller see false, even when two threads reply together.
  auto replied = std::make_shared<std::atomic<bool>>(false);
  CommandReply reply = [resolve, replied](Result<nlohmann::ordered_json> answer) {
    if (replied->exchange(true)) return;
    if (!answer.ok()) return settle(resolve, answer.error());
    settle(resolve, answer.value().dump(-1, ' ', false, json::error_handler_t::replace));
  };
  try {
    body(CommandContext{request.window_label, request.origin}, args, reply);
  } catch (const std::exception& e) {
    log::error(kTarget, "command {} failed unexpectedly: {}", spec.name, e.what());
    // If the body had already replied before it threw, the flag makes this call do nothing.
    reply(AppError::other(std::string("Command ") + std::string(spec.name) + " failed: " + e.what()));
  }
}

bool spawn_on_lane(CommandMode mode, runtime::Task task) {
  if (mode == CommandMode::Waiting) return runtime::spawn_waiting(std::move(task));
  return runtime::spawn(std::move(task));
}

}  // namespace

void run_command(const shell::InvokeRequest& request, const shell::InvokeResolver& resolve) {
  const CommandSpec* spec = find_command_spec(request.command);
  if (spec == nullptr) {
    resolve(false, json(shell::command_not_found_text(request.command)).dump());
    return;
  }
  // An empty payload text stays an empty object, so required arguments are reported as missing
  // keys.
  json payload = json::object();
  if (!request.payload_is_bytes && !request.payload_json.empty()) {
    // Unreadable text counts as a payload that is not an object.
    payload = json::parse(request.payload_json, nullptr, false);
  }
  auto args = decode_command_arguments(*spec, payload, request.payload_is_bytes);
  if (!args.ok()) {
    resolve(false, rejection_json(args.error()));
    return;
  }
  // A deferred body takes precedence over an ordinary one of the same name. The request and the
  // decoded arguments are passed by reference and may be gone once this function returns, so the
  // body must copy whatever its later work needs.
  if (const DeferredCommandHandler* deferred = find_command_deferred_handler(spec->name)) {
    run_deferred(*deferred, *spec, request, args.value(), resolve);
    return;
  }
  settle(resolve, run_body(*spec, request, args.value()));
}

bool dispatch_command(shell::InvokeRequest request, shell::InvokeResolver resolve) {
  const CommandSpec* spec = find_command_spec(request.command);
  if (spec == nullptr) return false;
  if (spec->mode == CommandMode::Immediate || spec->mode == CommandMode::Inline) {
    run_command(request, resolve);
    return true;
  }
  // Captured by copy because the task outlives this call, and because resolve is still needed here
  // if the lane refuses the task.
  auto task = [request, resolve] { run_command(request, resolve); };
  // A lane that cannot take the call says so to the page instead of queueing it.
  if (!spawn_on_lane(spec->mode, std::move(task))) {
    resolve(false, rejection_json(AppError::other("The app is too busy to run " + std::string(spec->name) +
                                                  " now; try again in a moment")));
  }
  // True even after a refusal: the call has been answered, and false would make the transport
  // reject it again.
  return true;
}

}  // namespace pixtrove
