#pragma once
// The one process-wide HTTP client on libcurl: shared configuration, connection
// pool (connections, DNS and TLS sessions) and proxy route, rebuilt whenever the
// proxy settings change. Requests block, so they run on worker threads. Every
// request has a 10 s connect bound, is aborted when it moves less than 1 KiB a
// second over 30 s, and may take no longer than those 30 s plus its size at that
// floor; redirects are followed, over http(s) only, unless the request says
// otherwise.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace pixtrove {

enum class ProxyMode { None, Manual, Auto };

// The total bound of token, profile and API calls (HttpRequest::total_timeout_ms).
inline constexpr long kApiCallTimeoutMs = 30'000;
inline constexpr const char* kBodyTooLargeMessage = "response body too large";

struct ProxySettings {
  ProxyMode mode = ProxyMode::None;
  std::string host;
  std::uint16_t port = 8080;
  std::string username;
  std::string password;
};

// A multipart/form-data body of one file part whose content is read as it is sent,
// so a file of any size never has to be held in memory.
struct MultipartFilePart {
  std::string name;
  std::string file_name;
  std::string content_type;
  std::uint64_t size = 0;
  // Fills up to `capacity` bytes; answers how many, or -1 to abort the request.
  std::function<long long(char* buffer, std::size_t capacity)> read;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is this one multipart part instead of `body` (POST).
  std::shared_ptr<MultipartFilePart> file_part;
  // Token, profile and API calls are bounded in total; transfers are bounded by
  // progress. Zero: no total bound.
  long total_timeout_ms = 0;
  // Token requests carry the code, verifier or refresh token in their bodies, so
  // they follow no redirect: a 3xx answer comes back as it is.
  bool follow_redirects = true;
  // A kept body (no sink) longer than this fails the request with
  // kBodyTooLargeMessage; zero: no bound.
  std::size_t max_body_bytes = 0;
  // Called with (done, total) bytes of the upload (a request with a body) or of the
  // download (any other); return false to abort.
  std::function<bool(std::uint64_t done, std::uint64_t total)> progress;
  // When set, the body is streamed here instead of kept in the response.
  std::function<bool(const char* data, std::size_t size)> sink;
  // Called once, before the first body byte of the final response, with its status
  // and headers (names lower-cased); return false to abort.
  std::function<bool(long status, const std::multimap<std::string, std::string>& headers)> on_response;
};

struct HttpResponse {
  long status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class HttpClientImpl;

// A header as it may be sent: a non-empty name without ":", white space or control
// characters, and a value without CR, LF or NUL. Anything else would split the
// request into headers of the sender's choosing, so such a request is never sent.
bool is_sendable_header(std::string_view name, std::string_view value);

// A cheap, shared handle: every copy uses the same configuration and pool.
class HttpClient {
 public:
  explicit HttpClient(std::shared_ptr<HttpClientImpl> impl) : impl_(std::move(impl)) {}
  Result<HttpResponse> send(const HttpRequest& request) const;
  // The proxy route for logs, password masked ("" when none or automatic).
  std::string describe_proxy() const;

 private:
  std::shared_ptr<HttpClientImpl> impl_;
};

// The proxy URL text for logs and tests, "http://user:pass@host:port" or
// "http://host:port"; the password is masked unless reveal_password.
Result<std::string> proxy_url_text(const ProxySettings& settings, bool reveal_password = false);

// Proxy modes: None connects directly and ignores the proxy environment
// variables; Manual sends every request through http://host:port (port 0 means
// 1) with the user name and password as Basic credentials of the library's own
// proxy options, never inside a URL; Auto follows http_proxy, https_proxy,
// all_proxy and no_proxy. Fails with "Proxy host is empty" for a blank manual host.
Result<HttpClient> build_http_client(const ProxySettings& settings);
// Builds a client and, on success, makes it the shared one; requests in flight
// finish on the client they took. On failure the warning "HTTP client proxy
// rebuild failed: <error>" is logged and the current client stays.
void rebuild_http_client(const ProxySettings& settings);
// A copy of the shared client; the first call builds it with direct connections.
HttpClient shared_http_client();

}  // namespace pixtrove
