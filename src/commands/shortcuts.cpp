/*
 * Lets a page test an accelerator and read how the shortcuts stand; both handlers only shape the
 * shortcut service's answers as JSON.
 */
#include <nlohmann/json.hpp>

#include "app/command_registry.h"
#include "services/settings/shortcut_service.h"

namespace pixtrove {

namespace {

Result<nlohmann::json> shortcuts_validate(const CommandContext&, const nlohmann::json& args) {
  // at() and get() throw when the accelerator is missing or not a string.
  ShortcutValidation v = validate_shortcut(args.at("accelerator").get<std::string>());
  // A refusal is a normal answer with ok false, not an error Result, and does not say which of the
  // two causes applied.
  if (!v.ok) return nlohmann::json{{"ok", false}, {"error", "invalid_or_in_use"}};
  return nlohmann::json{{"ok", true}, {"normalized", v.normalized}};
}

Result<nlohmann::json> shortcuts_registration_status(const CommandContext&, const nlohmann::json&) {
  nlohmann::json items = nlohmann::json::array();
  for (const ShortcutStatusRow& row : shortcut_registration_status()) {
    items.push_back(
        {{"id", row.id}, {"accelerator", row.accelerator}, {"registered", row.registered}, {"paused", row.paused}});
  }
  return nlohmann::json{{"items", std::move(items)}};
}

}  // namespace

void register_shortcuts_commands() {
  register_command_handler("shortcuts_validate", CommandHandler(shortcuts_validate));
  register_command_handler("shortcuts_registration_status", CommandHandler(shortcuts_registration_status));
}

}  // namespace pixtrove
