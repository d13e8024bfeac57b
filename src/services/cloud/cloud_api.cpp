/*
 * Sends requests to the web service with the access token and turns its answers into size- and
 * depth-limited JSON. Each of the three reads at the end builds a path and query, then runs under
 * with_unauthorized_retry, which supplies the base address and token for an attempt. The attempt
 * passes through desktop_api_get_body, where time and body limits are set, into send_with_bearer
 * and then the status check, and is decoded only after that. Origin, redirect and keepable-address
 * checks share libcurl's URL parser, so they agree on what counts as an address.
 */
#include "services/cloud/cloud_api.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

#include "core/bounded_json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "services/account/oauth_client.h"

namespace pixtrove {
namespace {

using json = nlohmann::json;

constexpr int kMaxRedirects = 10;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// A part that is absent and a failed lookup both read as "". libcurl allocates the text, so it is
// copied out and released with curl_free.
std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

// An absolute http(s) address, parsed; nothing otherwise.
Url parse_http_url(std::string_view text) {
  Url url(curl_url());
  // No flag lets libcurl guess a scheme, so text without one is refused here. The std::string
  // supplies the terminating NUL that a string_view may lack.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) return nullptr;
  const std::string scheme = ascii_lower(url_part(url.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return nullptr;
  return url;
}

// The defaulted comparison is exact, so origin_of lowers scheme and host before storing them.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(std::string_view text) {
  Url url = parse_http_url(text);
  if (!url) return std::nullopt;
  // CURLU_DEFAULT_PORT fills in the scheme's port when the address has none: https without a port
  // reads as 443 and equals the same host written with :443.
  return Origin{ascii_lower(url_part(url.get(), CURLUPART_SCHEME)), ascii_lower(url_part(url.get(), CURLUPART_HOST)),
                url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

// The Location of a redirect resolved against the address that answered it.
std::optional<std::string> redirect_target(const std::string& from, const HttpResponse& response) {
  auto it = response.headers.find("location");
  if (it == response.headers.end()) return std::nullopt;
  Url url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Setting a URL on a handle that already holds one resolves it as relative, so a Location of
  // "/b" keeps the scheme and host of `from`.
  if (curl_url_set(url.get(), CURLUPART_URL, it->second.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::string target = url_part(url.get(), CURLUPART_URL);
  // An absolute Location can switch to another scheme, so the resolved address is tested again.
  if (!is_http_url(target)) return std::nullopt;
  return target;
}

void set_bearer(HttpRequest& request, const std::string& base_url, const std::string& token) {
  // The old header goes before the origin is judged. Without this, a hop to another origin would
  // still carry the bearer added for the previous one.
  std::erase_if(request.headers, [](const auto& h) { return ascii_lower(h.first) == "authorization"; });
  if (same_origin(request.url, base_url)) request.headers.emplace_back("Authorization", "Bearer " + token);
}

}  // namespace

bool same_origin(std::string_view a, std::string_view b) {
  auto left = origin_of(a);
  auto right = origin_of(b);
  // Two addresses that do not parse differ even when their text is identical.
  return left && right && *left == *right;
}

bool is_http_url(std::string_view url) { return parse_http_url(url) != nullptr; }

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_keepable_service_url(std::string_view url) {
  constexpr std::size_t kMaxBytes = 2048;
  if (url.empty() || url.size() > kMaxBytes) return false;
  for (std::size_t pos = 0; pos < url.size();) {
    const Utf8Char c = decode_utf8_at(url, pos);
    // The test is on decoded code points because a C1 control such as U+0085 takes two bytes in
    // UTF-8, and a bytewise test would also hit parts of ordinary letters.
    if (!c.valid || c.code_point < 0x20 || (c.code_point >= 0x7f && c.code_point <= 0x9f)) return false;
    pos += c.length;
  }
  return is_http_url(url);
}

bool is_keepable_short_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
  });
}

Result<HttpResponse> send_with_bearer(HttpRequest request, const std::string& base_url, const std::string& token,
                                      const std::function<void()>& before_hop) {
  if (!is_http_url(request.url)) return AppError::http("URL must be an absolute http or https address");
  // A redirect answering any other method goes back to the caller as it is. The client's own
  // following is switched off in both cases, since it would bypass set_bearer.
  const bool follow = request.follow_redirects && request.method == "GET";
  request.follow_redirects = false;
  for (int hop = 0;; ++hop) {
    set_bearer(request, base_url, token);
    auto answer = shared_http_client().send(request);
    if (!answer || !follow || !is_redirect_status(answer->status)) return answer;
    // `hop` starts at 0, so hop 10 is the eleventh request: ten redirects are followed and an
    // eleventh is the error.
    if (hop == kMaxRedirects) return AppError::http("too many redirects");
    auto next = redirect_target(request.url, *answer);
    if (!next) return AppError::http(fmt::format("redirect ({}) to an address that is not http(s)", answer->status));
    request.url = std::move(*next);
    if (before_hop) before_hop();
  }
}

// A redirect that was not followed, such as a 302 to a POST, fails here too.
Status check_status(const HttpResponse& response) {
  if (response.status < 200 || response.status > 299) return http_status_error(response.status);
  return {};
}

namespace {

Result<std::string> desktop_api_get_body(const std::string& base_url, const std::string& path_and_query,
                                         const std::string& token) {
  HttpRequest request;
  request.url = base_url + path_and_query;
  request.total_timeout_ms = kApiCallTimeoutMs;
  request.max_body_bytes = kServiceAnswerMaxBytes;
  auto answer = send_with_bearer(std::move(request), base_url, token);
  if (!answer) return answer.error();
  if (Status s = check_status(*answer); !s) return s.error();
  return std::move(answer->body);
}

}  // namespace

Result<json> desktop_api_get(const std::string& base_url, const std::string& path_and_query, const std::string& token) {
  auto body = desktop_api_get_body(base_url, path_and_query, token);
  if (!body) return body.error();
  return decode_service_json(*body);
}

Result<json> decode_uploads_page(std::string_view body, std::size_t max_rows) {
  // Checked on the raw text, before the parser builds any tree from it.
  if (!json_depth_within(body, kServiceAnswerMaxDepth)) {
    return AppError::http(fmt::format("error decoding response body: nesting deeper than {} levels", kServiceAnswerMaxDepth));
  }
  // Depth 1 holds the members of the answer object; the rows of its "uploads"
  // array end at depth 2, where each one past the limit is dropped.
  bool in_uploads = false;
  bool uploads_key = false;
  std::size_t rows = 0;
  auto keep = [&](int depth, json::parse_event_t event, json& parsed) {
    using E = json::parse_event_t;
    // Only keys of the outer object count, so a member named "uploads" inside a row changes
    // nothing.
    if (depth == 1 && event == E::key) uploads_key = parsed.is_string() && parsed.get_ref<const std::string&>() == "uploads";
    if (depth == 1 && event == E::array_start) {
      in_uploads = uploads_key;
      // Counting restarts with each array, so a repeated "uploads" member gets the full limit
      // again.
      rows = 0;
    } else if (depth == 1 && event == E::array_end) {
      in_uploads = false;
    } else if (in_uploads && depth == 2 && (event == E::object_end || event == E::array_end || event == E::value)) {
      // False makes the parser discard the element just finished. With max_rows 100 the 100th row
      // is kept and the 101st dropped, while parsing goes on, so a syntax error further on still
      // fails the page.
      return ++rows <= max_rows;
    }
    return true;
  };
  try {
    return json::parse(body, keep);
  } catch (const json::exception& e) {
    std::string_view text = e.what();
    // Cuts the library's leading "[json.exception…] " tag so that only the description remains in
    // the message.
    if (auto tag = text.find("] "); text.starts_with('[') && tag != std::string_view::npos) text.remove_prefix(tag + 2);
    return AppError::http(fmt::format("error decoding response body: {}", text));
  }
}

Result<json> desktop_api_get_uploads_page(const std::string& base_url, const std::string& path_and_query,
                                          const std::string& token, std::size_t max_rows) {
  auto body = desktop_api_get_body(base_url, path_and_query, token);
  if (!body) return body.error();
  return decode_uploads_page(*body, max_rows);
}

std::string desktop_uploads_query(const json& opts) {
  if (!opts.is_object()) return {};
  std::string query;
  for (const char* key : {"limit", "offset", "page"}) {
    auto it = opts.find(key);
    // A limit written as 10.0 is a float and is left out, not rounded; negative integers are sent
    // as given.
    if (it == opts.end() || !(it->is_number_integer())) continue;
    // Unsigned values above the signed range do not fit.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) continue;
    // The first key present takes the "?": limit 50 with page 2 gives "?limit=50&page=2", page
    // alone "?page=2".
    query += fmt::format("{}{}={}", query.empty() ? "?" : "&", key, it->get<std::int64_t>());
  }
  return query;
}

std::size_t desktop_uploads_max_rows(const json& opts) {
  if (!opts.is_object()) return kUploadsPageMaxRows;
  auto it = opts.find("limit");
  if (it == opts.end() || !it->is_number_integer()) return kUploadsPageMaxRows;
  // An unsigned value is read as one, so a value above the signed range never wraps.
  const bool fits = it->is_number_unsigned() ? it->get<std::uint64_t>() <= kUploadsPageMaxRows
                                             : it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() <= std::int64_t(kUploadsPageMaxRows);
  // Anything unusable becomes 0, which the next line turns into the default. A limit of 0, -5 or
  // 5000 therefore keeps up to 1000 rows, although the query still sends the number asked for.
  const std::size_t limit = fits ? it->get<std::size_t>() : 0;
  return limit >= 1 ? limit : kUploadsPageMaxRows;
}

std::string desktop_analytics_query(const std::optional<std::string>& period) {
  // A period that is present but empty still sends the parameter; only a missing one leaves the
  // query off.
  return period ? "?period=" + form_urlencode(*period) : std::string();
}

Result<json> desktop_api_profile() {
  return with_unauthorized_retry<json>(
      [](const std::string& base, const std::string& token) { return desktop_api_get(base, "/api/desktop/profile", token); });
}

Result<json> desktop_api_uploads(const json& opts) {
  const std::string path = "/api/desktop/uploads" + desktop_uploads_query(opts);
  const std::size_t max_rows = desktop_uploads_max_rows(opts);
  // Path and row limit are worked out once, so a second attempt after a refresh asks for the same
  // page. Capturing them by reference holds because the attempts finish before this call returns.
  return with_unauthorized_retry<json>([&](const std::string& base, const std::string& token) {
    return desktop_api_get_uploads_page(base, path, token, max_rows);
  });
}

Result<json> desktop_api_analytics(const std::optional<std::string>& period) {
  const std::string path = "/api/desktop/analytics" + desktop_analytics_query(period);
  return with_unauthorized_retry<json>(
      [&](const std::string& base, const std::string& token) { return desktop_api_get(base, path, token); });
}

bool is_missing_session_error(const AppError& error) {
  return error.kind() == AppError::Kind::NoSession || error.kind() == AppError::Kind::Unauthenticated;
}

}  // namespace pixtrove
