/*
 * Produces the JSON text of the commands that run at once, straight from the configuration and the
 * data directory, without arguments or the handler registry.
 */
#include "app/immediate_commands.h"

#include <nlohmann/json.hpp>

#include "core/data_dir.h"
#include "services/account/oauth_config.h"

namespace pixtrove {

// The ordered type keeps the members as written here; plain json would sort them by key.
std::string app_config_json(const OAuthConfig& config) {
  nlohmann::ordered_json oauth = {
      {"client_id", config.client_id},
      {"auth_url", config.auth_url},
      {"token_url", config.token_url},
      {"redirect_uri", config.redirect_uri},
  };
  nlohmann::ordered_json answer = {
      {"environment", config.environment},
      {"api_base_url", config.api_base_url},
      {"oauth", std::move(oauth)},
  };
  return answer.dump();
}

Result<std::string> run_immediate_command(std::string_view name) {
  if (name == "get_app_config") return app_config_json(oauth_config());
  if (name == "get_data_directory") {
    auto dir = resolve_data_dir();
    if (!dir.ok()) return dir.error();
    // Bytes that are not valid UTF-8 become U+FFFD.
    return nlohmann::json(dir.value().string()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  // Reached when the table marks a command Immediate but no branch above handles its name.
  return AppError::other("Command " + std::string(name) + " does not run immediately");
}

}  // namespace pixtrove
