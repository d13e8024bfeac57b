#pragma once
// The one process-wide HTTP client on libcurl: shared configuration, connection
// pool and proxy route, rebuilt whenever the proxy settings change.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace pixtrove {

enum class ProxyMode { None, Manual, Auto };

struct ProxySettings {
  ProxyMode mode = ProxyMode::None;
  std::string host;
  std::uint16_t port = 8080;
  std::string username;
  std::string password;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Token, profile and API calls are bounded in total; transfers are bounded by progress.
  long total_timeout_ms = 0;
  // Called with (done, total) bytes of the upload or download; return false to abort.
  std::function<bool(std::uint64_t done, std::uint64_t total)> progress;
  // When set, the body is streamed here instead of kept in the response.
  std::function<bool(const char* data, std::size_t size)> sink;
};

struct HttpResponse {
  long status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class HttpClientImpl;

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

Result<HttpClient> build_http_client(const ProxySettings& settings);
void rebuild_http_client(const ProxySettings& settings);
HttpClient shared_http_client();

}  // namespace pixtrove
