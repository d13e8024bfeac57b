#pragma once
// The sign-in configuration: fixed values around the web service's base address.
#include <optional>
#include <string>
#include <string_view>

namespace pixtrove {

struct OAuthConfig {
  std::string environment;
  std::string api_base_url;  // scheme and host, no trailing slash
  std::string client_id;
  std::string auth_url;
  std::string token_url;
  std::string redirect_uri;
};

// Built afresh on every call from the base address below.
OAuthConfig oauth_config();

// The web service's base address: the build-time value, or for development and
// tests the PIXTROVE_SERVICE_BASE_URL environment variable when it names an http or
// https address on a loopback host.
std::string service_base_url();

// The override rule as a pure function: the accepted override without a trailing
// slash, or nullopt when it is absent or not an http(s) loopback address.
std::optional<std::string> loopback_base_url_override(std::string_view value);

}  // namespace pixtrove

namespace pixtrove {

// The base address every request to the web service starts with.
std::string oauth_base_url();
// "pixtrove://auth/callback".
std::string oauth_redirect_uri();

}  // namespace pixtrove
