#pragma once
// Command bodies by name. Each command group registers its bodies here; the
// dispatcher decodes the arguments from the command table, then calls the body on
// the task runtime. A body answers a JSON value, or an AppError whose display text
// becomes the rejection of the call.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace pixtrove {

struct CommandContext {
  std::string window_label;  // the calling window
  std::string origin;        // the calling page's origin
};

// args: the decoded payload arguments of the command table, one key per argument
// (absent optional arguments are null).
using CommandHandler =
    std::function<Result<nlohmann::json>(const CommandContext& ctx, const nlohmann::json& args)>;

// The same for answers built from records, whose keys keep the record's order.
using OrderedCommandHandler =
    std::function<Result<nlohmann::ordered_json>(const CommandContext& ctx, const nlohmann::json& args)>;

void register_command_handler(std::string_view name, CommandHandler handler);
void register_command_handler(std::string_view name, OrderedCommandHandler handler);

// A body that writes its answer's JSON text itself (large answers, built without a
// whole document in memory).
using TextCommandHandler = std::function<Result<std::string>(const CommandContext& ctx, const nlohmann::json& args)>;
void register_command_text_handler(std::string_view name, TextCommandHandler handler);

// A body whose answer comes later, from whatever ends the work it started (a queued
// transfer): it holds no thread meanwhile. `reply` must be called exactly once
// (later calls are ignored), from any thread.
using CommandReply = std::function<void(Result<nlohmann::ordered_json>)>;
using DeferredCommandHandler =
    std::function<void(const CommandContext& ctx, const nlohmann::json& args, CommandReply reply)>;
void register_command_deferred_handler(std::string_view name, DeferredCommandHandler handler);
// nullptr when the command has no deferred body.
const DeferredCommandHandler* find_command_deferred_handler(std::string_view name);

// A registered body as the dispatcher runs it: it answers the JSON text of its value.
using CommandBody = std::function<Result<std::string>(const CommandContext& ctx, const nlohmann::json& args)>;
// nullptr when the command's subsystem has not registered it.
const CommandBody* find_command_handler(std::string_view name);

// Every command group's registration, called once at start-up.
void register_all_command_groups();

void register_app_info_commands();
void register_window_controls_commands();
void register_system_commands();
void register_shortcuts_commands();
void register_settings_commands();
void register_captures_commands();
void register_video_commands();
void register_oauth_commands();
void register_cloud_commands();
void register_updates_commands();
void register_backup_commands();

}  // namespace pixtrove
