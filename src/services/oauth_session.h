#pragma once
// The stored sign-in session and the operations on it that start-up, deep links
// and the main window use. The cloud-account subsystem owns the real behaviour;
// until it is built these give the signed-out answers.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"

namespace pixtrove {

struct StoredSession {
  std::string access_token;
  std::string refresh_token;  // empty: none
  std::int64_t expires_at = 0;  // ms since the Unix epoch
  std::optional<std::string> user_info;  // JSON text
};

struct RefreshedTokens {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_at = 0;
};

Result<std::optional<StoredSession>> load_session();
Status save_session(const StoredSession& session);
Status clear_session_storage();
std::string oauth_base_url();
Result<RefreshedTokens> refresh_tokens(const std::string& base_url, const std::string& refresh_token);
bool is_transient_auth_error(const AppError& error);
void schedule_session_refresh(std::int64_t delay_ms);
void spawn_periodic_session_refresh();
void throttled_resume_refresh();
// The desktop profile as JSON text.
Result<std::string> fetch_desktop_profile(const std::string& base_url, const std::string& access_token);
// Merged user information as JSON text.
std::string merge_desktop_profile(const std::optional<std::string>& user_info, const std::string& profile);
// Completes a sign-in from its callback URL.
Status handle_oauth_callback(const std::string& url);

}  // namespace pixtrove
