#pragma once
// Sign-in to the web service: PKCE login in the system browser, the callback that
// completes it, the token endpoint's answers, the user profile, and the sign-in
// gate of the capture roads.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http_client.h"
#include "core/result.h"
#include "services/account/session_refresh.h"

namespace pixtrove {

// Service answers are JSON of at most 8 MiB and 64 levels.
inline constexpr std::size_t kServiceAnswerMaxBytes = 8u << 20;
inline constexpr std::size_t kServiceAnswerMaxDepth = 64;

// n characters drawn uniformly from A-Z, a-z, 0-9 (secure random source).
std::string random_pkce_text(std::size_t length);
// Base64url without padding of SHA-256(verifier): 43 characters.
std::string pkce_challenge(std::string_view verifier);
// A bounded JSON answer of the service; beyond the caps it is the HTTP client's
// decoding error.
Result<nlohmann::json> decode_service_json(std::string_view body);
// The application/x-www-form-urlencoded byte serialisation of one value.
std::string form_urlencode(std::string_view value);
std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs);
std::string authorize_url(const std::string& base_url, const std::string& challenge, const std::string& state);

// Starts a sign-in: a fresh pending PKCE session, the authorize page in the browser.
// When no browser could be started, or the opener fails later ("oauth-login-failed"
// with the code "browser_not_opened" and the address, while that sign-in still waits),
// the session stays pending, so the address opened by hand still signs in.
struct OAuthLoginStart {
  std::string address;  // the authorize page
  bool browser_started = false;
};
OAuthLoginStart oauth_login();
inline constexpr const char* kBrowserNotOpenedCode = "browser_not_opened";
inline constexpr const char* kBrowserNotOpenedText = "Failed to open the authorization page in the browser";

// Trims blanks and outer double quotes and rewrites our callback address to
// "pixtrove://auth/callback?<query>"; anything else comes back trimmed.
std::string normalise_callback_url(std::string_view url);

struct CallbackParams {
  std::string code;
  std::string state;
};
// The checks of a callback address before the pending sign-in is looked at.
Result<CallbackParams> read_callback_params(std::string_view url);

// Completes a sign-in from its callback address (deep link or page command).
Status handle_oauth_callback(const std::string& url);

// POST of a form to the token endpoint: no redirects, bounded answer.
Result<HttpResponse> post_token_form(const std::string& base_url,
                                     const std::vector<std::pair<std::string, std::string>>& pairs,
                                     long timeout_ms = kApiCallTimeoutMs);
// The token answer: an HTTP-case error when it is not (bounded) JSON, another
// error when it has no text access_token or a token that is not visible ASCII
// (an access token, or a refresh token it gives). refresh_fallback stands in for a
// missing refresh_token; the expiry is taken from `now` after parsing.
Result<RefreshedTokens> read_token_answer(std::string_view body, const std::string& refresh_fallback,
                                          const std::function<std::int64_t()>& now);

// The desktop profile as JSON text, whatever the status.
Result<std::string> fetch_desktop_profile(const std::string& base_url, const std::string& access_token);
// The profile's user fields merged into the user information (JSON texts).
std::string merge_desktop_profile(const std::optional<std::string>& user_info, const std::string& profile);

// Go or no-go for a capture road; on no-go it has brought the main window forward
// and told the page when the user has to sign in.
bool ensure_capture_session();
void emit_sign_in_required();

}  // namespace pixtrove
