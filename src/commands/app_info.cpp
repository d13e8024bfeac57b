/*
 * Answers the main page's two start-up calls: one hands it the settings and facts it starts with,
 * the other takes its report that it has started and triggers the window's reveal.
 */
#include <nlohmann/json.hpp>

#include "app/command_registry.h"
#include "app/startup_reveal.h"
#include "build_info.h"
#include "services/settings/settings_json.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

// The facts the pages need at start. The platform is the real one.
nlohmann::json startup_ui_context() {
  auto& state = app_state();
  // Works on a clone, so the conversion to JSON happens after the read has ended.
  const AppSettings settings = state.current_settings.read([](const AppSettings& s) { return clone_app_settings(s); });
  // Only the presence of a token counts here; its expiry is not checked, unlike in the rule that
  // keeps the window hidden.
  const bool authenticated = state.session_access_token.get().has_value();
  const bool badge = state.update_available_flag.get();
  return {
      {"settings", settings_to_value(settings)},
      {"isAuthenticated", authenticated},
      {"updateHasBadge", badge},
      {"platform", "linux"},
      {"appVersion", PIXTROVE_VERSION},
      {"disallowInDev", false},
      {"loginItemsSupported", true},
      {"platformDisplayName", "Linux"},
      {"releaseChannel", ""},
  };
}

}  // namespace

void register_app_info_commands() {
  register_command_handler("app_startup_reveal", [](const CommandContext&, const nlohmann::json&) -> Result<nlohmann::json> {
    app_startup_reveal();
    // The page gets null, as the report has no result to return.
    return nlohmann::json(nullptr);
  });
  register_command_handler("app_startup_ui_context",
                           [](const CommandContext&, const nlohmann::json&) -> Result<nlohmann::json> {
                             return startup_ui_context();
                           });
}

}  // namespace pixtrove
