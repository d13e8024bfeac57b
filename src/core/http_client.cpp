#include "core/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "core/cancel_scope.h"
#include "core/logging.h"
#include "core/text.h"
#include "core/utf8.h"

namespace pixtrove {
namespace {

constexpr const char* kTarget = "pixtrove_client_lib::http_client";

// Connect bound and stall bound (the floor over the window). Every transfer also
// ends once it has run longer than the window plus its size at the floor, so a
// trickle that keeps just above the floor in bursts cannot last for ever; a
// request may add a shorter total bound of its own.
constexpr long kConnectTimeoutMs = 10'000;
constexpr long kLowSpeedBytesPerSecond = 1024;
constexpr long kLowSpeedSeconds = 30;

// Tests may shorten the stall window (never lengthen it) so a stalled transfer
// ends within a test's patience; read once, since it never changes in a run.
long low_speed_seconds() {
  static const long seconds = [] {
    const char* value = std::getenv("PIXTROVE_TEST_HTTP_STALL_SECONDS");
    if (value == nullptr || *value == '\0') return kLowSpeedSeconds;
    char* end = nullptr;
    const long parsed = std::strtol(value, &end, 10);
    return (*end == '\0' && parsed >= 1 && parsed <= kLowSpeedSeconds) ? parsed : kLowSpeedSeconds;
  }();
  return seconds;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The manual proxy's values as they are used: trimmed, port 0 read as 1, a
// password only together with a user name.
struct ManualProxy {
  std::string host;
  unsigned port = 1;
  std::string username;
  std::string password;
};

Result<ManualProxy> normalise_manual(const ProxySettings& settings) {
  ManualProxy m;
  m.host = trimmed(settings.host);
  if (m.host.empty()) return AppError::other("Proxy host is empty");
  m.port = settings.port == 0 ? 1 : settings.port;
  m.username = trimmed(settings.username);
  if (!m.username.empty()) m.password = trimmed(settings.password);
  return m;
}

std::string url_text(const ManualProxy& m, bool reveal_password) {
  if (m.username.empty()) return fmt::format("http://{}:{}", m.host, m.port);
  const std::string& shown = reveal_password || m.password.empty() ? m.password : std::string("***");
  return fmt::format("http://{}:{}@{}:{}", m.username, shown, m.host, m.port);
}

// The route a built client takes.
struct ProxyRoute {
  ProxyMode mode = ProxyMode::None;
  std::string url;  // manual: "http://host:port", never with credentials
  std::string username;
  std::string password;
  std::string described;  // for logs, password masked
};

Result<ProxyRoute> route_for(const ProxySettings& settings) {
  ProxyRoute route;
  route.mode = settings.mode;
  if (settings.mode != ProxyMode::Manual) return route;
  auto manual = normalise_manual(settings);
  if (!manual) return manual.error();
  route.url = fmt::format("http://{}:{}", manual->host, manual->port);
  route.username = manual->username;
  route.password = manual->password;
  route.described = url_text(*manual, false);

  // The address must be one the HTTP library accepts as a proxy.
  CURLU* parsed = curl_url();
  const CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, route.url.c_str(), 0);
  curl_url_cleanup(parsed);
  if (rc != CURLUE_OK) return AppError::other(curl_url_strerror(rc));
  return route;
}

// One lock per kind of shared data, as the share interface asks.
struct ShareLocks {
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ShareLocks*>(user)->locks[data].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) { static_cast<ShareLocks*>(user)->locks[data].unlock(); }

struct Transfer {
  const HttpRequest* request;
  CURL* easy = nullptr;
  HttpResponse response;
  bool body_started = false;
  std::uint64_t last_done = ~0ull;
  std::uint64_t last_total = ~0ull;
  bool aborted_by_caller = false;
  bool too_large = false;
  bool too_long = false;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// The longest a transfer of this many bytes may run: the stall window plus the
// time its bytes take at the floor.
std::chrono::milliseconds transfer_time_bound(std::uint64_t bytes) {
  // A petabyte is far past any transfer and keeps the product inside 64 bits.
  const std::uint64_t counted = std::min<std::uint64_t>(bytes, 1ull << 50);
  return std::chrono::seconds(low_speed_seconds()) +
         std::chrono::milliseconds(counted * 1000 / std::uint64_t(kLowSpeedBytesPerSecond));
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (!t->body_started) {
    t->body_started = true;
    if (t->request->on_response) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      if (!t->request->on_response(status, t->response.headers)) {
        t->aborted_by_caller = true;
        return 0;
      }
    }
  }
  if (t->request->sink) {
    if (!t->request->sink(data, bytes)) {
      t->aborted_by_caller = true;
      return 0;
    }
  } else {
    const std::size_t cap = t->request->max_body_bytes;
    if (cap > 0 && t->response.body.size() + bytes > cap) {
      t->too_large = true;
      return 0;
    }
    t->response.body.append(data, bytes);
  }
  return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  // Each response (after a redirect or an interim 100) starts a fresh header set.
  if (line.rfind("HTTP/", 0) == 0) {
    t->response.headers.clear();
    return bytes;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return bytes;
  std::string name = ascii_lower(line.substr(0, colon));
  std::string value(trim_unicode_white_space(line.substr(colon + 1)));
  t->response.headers.emplace(std::move(name), std::move(value));
  return bytes;
}

int on_progress(void* user, curl_off_t dl_total, curl_off_t dl_now, curl_off_t ul_total, curl_off_t ul_now) {
  auto* t = static_cast<Transfer*>(user);
  if (cancel_requested()) {
    t->aborted_by_caller = true;
    return 1;
  }
  // The size is what either side announced or, without an announcement, what has
  // moved so far; both directions count, as an upload waits for its answer.
  const auto largest = std::max({dl_total, dl_now, ul_total, ul_now, curl_off_t(0)});
  if (std::chrono::steady_clock::now() - t->started > transfer_time_bound(std::uint64_t(largest))) {
    t->too_long = true;
    return 1;
  }
  if (!t->request->progress) return 0;
  // A request with a body reports the upload; any other the download.
  const bool uploading = !t->request->body.empty() || t->request->file_part;
  const auto done = static_cast<std::uint64_t>(uploading ? ul_now : dl_now);
  const auto total = static_cast<std::uint64_t>(uploading ? ul_total : dl_total);
  if (done == t->last_done && total == t->last_total) return 0;
  t->last_done = done;
  t->last_total = total;
  if (t->request->progress(done, total)) return 0;
  t->aborted_by_caller = true;
  return 1;
}

std::size_t on_part_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const long long n = t->request->file_part->read(buffer, size * count);
  if (n < 0) {
    t->aborted_by_caller = true;
    return CURL_READFUNC_ABORT;
  }
  return static_cast<std::size_t>(n);
}

}  // namespace

class HttpClientImpl {
 public:
  explicit HttpClientImpl(ProxyRoute route) : route_(std::move(route)) {}
  ~HttpClientImpl() {
    if (share_) curl_share_cleanup(share_);
  }

  Status init() {
    share_ = curl_share_init();
    if (!share_) return AppError::other("failed to create the shared connection pool");
    for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
      if (auto rc = curl_share_setopt(share_, CURLSHOPT_SHARE, data); rc != CURLSHE_OK) {
        return AppError::other(curl_share_strerror(rc));
      }
    }
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, share_unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, &locks_);
    return {};
  }

  Result<HttpResponse> send(const HttpRequest& request) const;
  const ProxyRoute& route() const { return route_; }

 private:
  void apply_proxy(CURL* easy) const;

  ProxyRoute route_;
  CURLSH* share_ = nullptr;
  mutable ShareLocks locks_;
};

void HttpClientImpl::apply_proxy(CURL* easy) const {
  switch (route_.mode) {
    case ProxyMode::None:
      // An empty proxy also overrides the proxy environment variables.
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
      break;
    case ProxyMode::Manual:
      curl_easy_setopt(easy, CURLOPT_PROXY, route_.url.c_str());
      // Every host goes through the proxy, whatever no_proxy says.
      curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
      if (!route_.username.empty()) {
        curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, route_.username.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, route_.password.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
      }
      break;
    case ProxyMode::Auto:
      break;  // the library follows http_proxy, https_proxy, all_proxy and no_proxy
  }
}

Result<HttpResponse> HttpClientImpl::send(const HttpRequest& request) const {
  for (const auto& [name, value] : request.headers) {
    if (!is_sendable_header(name, value)) {
      return AppError::http("header " + escape_control_characters(name) + " holds a character a header cannot carry");
    }
  }
  CURL* easy = curl_easy_init();
  if (!easy) return AppError::http("failed to create a request");
  Transfer transfer{&request, easy};
  char error_text[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());

  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, low_speed_seconds());
  if (request.total_timeout_ms > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, request.total_timeout_ms);
  apply_proxy(easy);

  curl_mime* mime = nullptr;
  if (request.file_part) {
    const MultipartFilePart& part = *request.file_part;
    mime = curl_mime_init(easy);
    curl_mimepart* field = curl_mime_addpart(mime);
    curl_mime_name(field, part.name.c_str());
    curl_mime_filename(field, part.file_name.c_str());
    curl_mime_type(field, part.content_type.c_str());
    curl_mime_data_cb(field, static_cast<curl_off_t>(part.size), on_part_read, nullptr, nullptr, &transfer);
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || !request.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  // The hook always runs: it bounds every transfer's time and sees a cancel within
  // about a second even while nothing arrives.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = curl_easy_perform(easy);
  if (rc == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  curl_mime_free(mime);

  if (rc != CURLE_OK) {
    if (transfer.aborted_by_caller) return AppError::http("transfer cancelled");
    if (transfer.too_large) return AppError::http(kBodyTooLargeMessage);
    if (transfer.too_long) {
      return AppError::http(fmt::format("transfer took longer than its size allows at {} bytes/sec", kLowSpeedBytesPerSecond));
    }
    return AppError::http(error_text[0] ? error_text : curl_easy_strerror(rc));
  }
  return std::move(transfer.response);
}

bool is_sendable_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7f || c == ':') return false;
  }
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const { return impl_->send(request); }

std::string HttpClient::describe_proxy() const { return impl_->route().described; }

Result<std::string> proxy_url_text(const ProxySettings& settings, bool reveal_password) {
  if (settings.mode != ProxyMode::Manual) return std::string();
  auto manual = normalise_manual(settings);
  if (!manual) return manual.error();
  return url_text(*manual, reveal_password);
}

Result<HttpClient> build_http_client(const ProxySettings& settings) {
  init_curl_once();
  auto route = route_for(settings);
  if (!route) return route.error();
  auto impl = std::make_shared<HttpClientImpl>(std::move(route).value());
  if (Status s = impl->init(); !s) return s.error();
  return HttpClient(std::move(impl));
}

namespace {

// The process-wide client. Created on first use from the default settings
// (direct connections); concurrent first callers wait for that one build.
struct Slot {
  std::shared_mutex mutex;
  HttpClient client;
};

HttpClient default_http_client() {
  if (auto built = build_http_client(ProxySettings{}); built) return std::move(built).value();
  ProxySettings system;
  system.mode = ProxyMode::Auto;
  if (auto built = build_http_client(system); built) return std::move(built).value();
  log::fatal_exit("cannot build the HTTP client");
}

Slot& slot() {
  static Slot* s = new Slot{{}, default_http_client()};
  return *s;
}

}  // namespace

void rebuild_http_client(const ProxySettings& settings) {
  auto built = build_http_client(settings);
  if (!built) {
    log::warn(kTarget, "HTTP client proxy rebuild failed: {}", built.error().message());
    return;
  }
  Slot& s = slot();
  std::unique_lock lock(s.mutex);
  s.client = std::move(built).value();
}

HttpClient shared_http_client() {
  Slot& s = slot();
  std::shared_lock lock(s.mutex);
  return s.client;
}

}  // namespace pixtrove
