/*
 * Answers the session calls with fixed signed-out results: loading finds no session, while saving,
 * refreshing, fetching a profile and completing a callback return errors. Merging hands back the
 * user information it was given, or the JSON text null. Nothing is stored between calls, so their
 * order does not matter.
 */
#include "services/oauth_session.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "services/oauth_config.h"

namespace pixtrove {

Result<std::optional<StoredSession>> load_session() { return std::optional<StoredSession>{}; }

Status save_session(const StoredSession&) { return AppError::no_session(); }

Status clear_session_storage() { return Status::success(); }

std::string oauth_base_url() { return service_base_url(); }

Result<RefreshedTokens> refresh_tokens(const std::string&, const std::string&) {
  return AppError::other("Token refresh failed: sign-in is not available in this build");
}

// Matches words in the lower-cased message. The invalid_grant test comes first, so such a failure
// counts as lasting even when the text also mentions the network.
bool is_transient_auth_error(const AppError& error) {
  std::string text = error.message();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  if (text.find("invalid_grant") != std::string::npos) return false;
  // Entries must be lower case to match. "Token refresh failed (503)" contains the last one; the
  // colon in refresh_tokens' own message keeps it from matching.
  static constexpr std::array<const char*, 7> kTransient = {
      "timeout", "timed out", "connection", "dns", "network", "resolve", "token refresh failed (5"};
  return std::any_of(kTransient.begin(), kTransient.end(),
                     [&](const char* word) { return text.find(word) != std::string::npos; });
}

void schedule_session_refresh(std::int64_t) {}
void spawn_periodic_session_refresh() {}
void throttled_resume_refresh() {}

Result<std::string> fetch_desktop_profile(const std::string&, const std::string&) {
  return AppError::unauthenticated();
}

std::string merge_desktop_profile(const std::optional<std::string>& user_info, const std::string&) {
  return user_info.value_or("null");
}

Status handle_oauth_callback(const std::string&) {
  return AppError::other("OAuth error: no sign-in is pending");
}

}  // namespace pixtrove
