#pragma once
// The desktop API of the web service: the bearer's rules (it goes only to the
// service's own origin, redirects included), the one refresh-and-retry after an
// unauthorised answer that every cloud road shares, and the three read requests.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.h"
#include "core/result.h"
#include "services/account/oauth_config.h"
#include "services/account/session_refresh.h"

namespace pixtrove {

// Scheme, host and port of two absolute http(s) addresses agree (default ports
// filled in, host compared without letter case). Anything unparsable differs.
bool same_origin(std::string_view a, std::string_view b);
// An absolute http or https address.
bool is_http_url(std::string_view url);
// A status whose Location send_with_bearer follows.
bool is_redirect_status(long status);
// A service address the app may keep (history, clipboard): an absolute http(s)
// address of at most 2048 bytes of valid UTF-8 without control characters (C0, DEL
// or C1), so no script address, terminal escape or megabytes of text is kept.
bool is_keepable_service_url(std::string_view url);
// A short id the app may keep and build a share link of: 1 to 128 letters, digits,
// '_', '.' or '-'.
bool is_keepable_short_id(std::string_view id);

// Sends the request; the bearer goes along only while the address is on the
// service's own origin. Redirects of a GET are followed here (at most 10, http(s)
// only), each hop judged anew, so a redirect to another origin never carries it.
// `before_hop` runs before each followed redirect (a streaming sink starts over).
Result<HttpResponse> send_with_bearer(HttpRequest request, const std::string& base_url, const std::string& token,
                                      const std::function<void()>& before_hop = {});
// The answer's status outside 200-299 as the HTTP case naming it.
Status check_status(const HttpResponse& response);
// A bounded GET of a JSON answer with the bearer (30 s, 8 MiB, 64 levels).
Result<nlohmann::json> desktop_api_get(const std::string& base_url, const std::string& path_and_query,
                                       const std::string& token);

// The most rows taken from one answer of the uploads list when the request names
// no usable limit.
inline constexpr std::size_t kUploadsPageMaxRows = 1000;
// An answer of the uploads list with its `uploads` array cut to `max_rows` while it
// is parsed: rows past the limit asked for are dropped as they are read, so an
// answer of 150 000 rows costs no more than the rows kept.
Result<nlohmann::json> decode_uploads_page(std::string_view body, std::size_t max_rows);
// desktop_api_get for a page of the uploads list, decoded as above.
Result<nlohmann::json> desktop_api_get_uploads_page(const std::string& base_url, const std::string& path_and_query,
                                                    const std::string& token, std::size_t max_rows);

// The query of the uploads list: limit, offset, page in that order, each only when
// `opts` is an object holding it as an integer ("" or "?limit=…").
std::string desktop_uploads_query(const nlohmann::json& opts);
// The rows kept of one answer for `opts`: its `limit` when that is 1 to
// kUploadsPageMaxRows, else kUploadsPageMaxRows.
std::size_t desktop_uploads_max_rows(const nlohmann::json& opts);
// "?period=<form-encoded>" for a text, "" for none.
std::string desktop_analytics_query(const std::optional<std::string>& period);

// The rule around one attempt of a cloud road: a valid token first; on an
// unauthorised answer one refresh, then one more attempt; a session found invalid
// is lost ("invalidated") and answers the not-authenticated case.
template <typename T>
Result<T> with_unauthorized_retry(const std::function<Result<T>(const std::string& base, const std::string& token)>& attempt) {
  const std::string base = oauth_base_url();
  auto token = ensure_valid_access_token();
  if (!token) return token.error();
  Result<T> first = attempt(base, *token);
  if (first || !is_unauthorized_error(first.error())) return first;
  switch (refresh_after_unauthorized()) {
    case UnauthorizedRefreshOutcome::Invalid:
      session_lost("invalidated");
      return AppError::unauthenticated();
    case UnauthorizedRefreshOutcome::Failed: return first;
    case UnauthorizedRefreshOutcome::Refreshed: break;
  }
  auto again = ensure_valid_access_token();
  if (!again) return again.error();
  return attempt(base, *again);
}

// The three read requests with the retry rule.
Result<nlohmann::json> desktop_api_profile();
Result<nlohmann::json> desktop_api_uploads(const nlohmann::json& opts);
Result<nlohmann::json> desktop_api_analytics(const std::optional<std::string>& period);

// No session or no usable token: the pages' "no_client".
bool is_missing_session_error(const AppError& error);

}  // namespace pixtrove
