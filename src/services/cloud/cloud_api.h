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

// The query of the uploads list: limit, offset, page in that order, each only when
// `opts` is an object holding it as an integer ("" or "?limit=…").
std::string desktop_uploads_query(const nlohmann::json& opts);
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
