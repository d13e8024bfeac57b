#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include "core/cancel_scope.h"
#include "core/http_client.h"
#include "model/http_proxy_settings.h"

using namespace pixtrove;
using namespace std::chrono_literals;

namespace {

// An httplib server on a free loopback port, run on its own thread.
class LoopbackServer {
 public:
  LoopbackServer() = default;
  ~LoopbackServer() { stop(); }
  httplib::Server& routes() { return server_; }

  void start() {
    // Idle keep-alive connections would hold stop() up for the default 5 s.
    server_.set_keep_alive_timeout(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(server_.is_running());
  }
  void stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// A forwarding HTTP proxy for plain requests. With credentials set it answers
// 407 unless Proxy-Authorization carries exactly them.
class TestProxy {
 public:
  explicit TestProxy(std::string expected_authorization = {}) : expected_(std::move(expected_authorization)) {
    const auto forward = [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      last_target = req.target;
      const std::string auth = req.get_header_value("Proxy-Authorization");
      if (!expected_.empty() && auth != expected_) {
        res.status = 407;
        res.set_header("Proxy-Authenticate", "Basic realm=\"test\"");
        return;
      }
      std::smatch m;
      static const std::regex absolute(R"(http://([^/:]+):(\d+)(/.*))");
      if (!std::regex_match(req.target, m, absolute)) {
        res.status = 400;
        return;
      }
      httplib::Client upstream(m[1].str(), std::stoi(m[2].str()));
      auto answer = req.method == "POST"
                        ? upstream.Post(m[3].str(), req.body, req.get_header_value("Content-Type"))
                        : upstream.Get(m[3].str());
      if (!answer) {
        res.status = 502;
        return;
      }
      res.status = answer->status;
      res.set_content(answer->body, answer->get_header_value("Content-Type"));
      res.set_header("X-Test-Proxy", "forwarded");
    };
    server_.routes().Get(".*", forward);
    server_.routes().Post(".*", forward);
    server_.start();
  }
  int port() const { return server_.port(); }

  std::atomic<int> requests{0};
  std::string last_target;

 private:
  std::string expected_;
  LoopbackServer server_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY"}) {
      ::unsetenv(v);
    }
    origin_.routes().Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Answer", "Forty-Two");
      res.set_content("hi " + req.get_header_value("X-Who"), "text/plain");
    });
    origin_.routes().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.body, "text/plain");
    });
    origin_.routes().Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.body, "text/plain");
    });
    origin_.routes().Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    origin_.routes().Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(origin_.url("/hello"));
    });
    origin_.routes().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(300ms);
      res.set_content("late", "text/plain");
    });
    origin_.routes().Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(256 * 1024, 'b'), "application/octet-stream");
    });
    origin_.routes().Get("/peer", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    origin_.start();
  }

  // The shared client outlives a test: drop its pooled connections before the
  // servers they point at stop.
  void TearDown() override { rebuild_http_client(ProxySettings{}); }

  static ProxySettings manual(int port, std::string user = {}, std::string password = {}) {
    ProxySettings s;
    s.mode = ProxyMode::Manual;
    s.host = "127.0.0.1";
    s.port = static_cast<std::uint16_t>(port);
    s.username = std::move(user);
    s.password = std::move(password);
    return s;
  }

  static HttpClient client(const ProxySettings& s) {
    auto built = build_http_client(s);
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().message());
    return std::move(built).value();
  }

  HttpResponse get(const HttpClient& c, const std::string& path) {
    HttpRequest req;
    req.url = origin_.url(path);
    auto res = c.send(req);
    EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().message());
    return res.ok() ? std::move(res).value() : HttpResponse{};
  }

  static bool via_proxy(const HttpResponse& r) { return r.headers.count("x-test-proxy") == 1; }

  LoopbackServer origin_;
};

// A port that nothing listens on.
int dead_port() {
  LoopbackServer s;
  s.start();
  const int port = s.port();
  s.stop();
  return port;
}

}  // namespace

TEST(HttpProxyText, manual_proxy_url_follows_the_template) {
  struct Case {
    const char* name;
    ProxySettings settings;
    bool reveal;
    const char* text;
  } cases[] = {
      {"host trimmed, no user", {ProxyMode::Manual, "  proxy.local \t", 3128, "", ""}, false, "http://proxy.local:3128"},
      {"port 0 is port 1", {ProxyMode::Manual, "proxy.local", 0, "", ""}, false, "http://proxy.local:1"},
      {"user with empty password keeps the colon", {ProxyMode::Manual, "p", 8080, " ann ", ""}, true, "http://ann:@p:8080"},
      {"password without user is ignored", {ProxyMode::Manual, "p", 8080, "  ", "secret"}, true, "http://p:8080"},
      {"password masked for logs", {ProxyMode::Manual, "p", 8080, "ann", "p@ss:/#word"}, false, "http://ann:***@p:8080"},
      {"password shown on request", {ProxyMode::Manual, "p", 8080, "ann", " p@ss:/#word "}, true,
       "http://ann:p@ss:/#word@p:8080"},
      {"scheme typed into the host stays after http://", {ProxyMode::Manual, "https://p", 3128, "", ""}, false,
       "http://https://p:3128"},
      {"none has no proxy", {ProxyMode::None, "p", 1, "", ""}, false, ""},
      {"auto has no proxy of its own", {ProxyMode::Auto, "p", 1, "", ""}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = proxy_url_text(c.settings, c.reveal);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text.value(), c.text);
  }
}

TEST(HttpProxyText, blank_manual_host_is_refused_by_text_and_build) {
  for (const char* host : {"", "   ", "\xE3\x80\x80\n"}) {
    ProxySettings s{ProxyMode::Manual, host, 3128, "ann", "pw"};
    ASSERT_FALSE(proxy_url_text(s).ok());
    EXPECT_EQ(proxy_url_text(s).error().message(), "Proxy host is empty");
    const auto built = build_http_client(s);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().message(), "Proxy host is empty");
  }
}

TEST(HttpProxyText, settings_strings_map_to_modes) {
  GeneralSettings g;
  g.proxyHost = "h";
  g.proxyPort = 3128;
  g.proxyUsername = "u";
  g.proxyPassword = "p";
  for (auto [text, mode] : {std::pair{"manual", ProxyMode::Manual}, std::pair{"auto", ProxyMode::Auto},
                            std::pair{"none", ProxyMode::None}, std::pair{"bogus", ProxyMode::None}}) {
    g.proxyMode = text;
    const ProxySettings s = proxy_settings_from(g);
    EXPECT_EQ(s.mode, mode) << text;
    EXPECT_EQ(s.host, "h");
    EXPECT_EQ(s.port, 3128);
    EXPECT_EQ(s.username, "u");
    EXPECT_EQ(s.password, "p");
  }
}

TEST_F(HttpClientTest, requests_carry_method_headers_and_body_and_answers_keep_status) {
  const HttpClient c = client({});
  HttpRequest req;
  req.url = origin_.url("/hello");
  req.headers = {{"X-Who", "ann"}};
  auto hello = c.send(req);
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(hello->status, 200);
  EXPECT_EQ(hello->body, "hi ann");
  ASSERT_EQ(hello->headers.count("x-answer"), 1u);
  EXPECT_EQ(hello->headers.find("x-answer")->second, "Forty-Two");

  for (const char* method : {"POST", "PUT"}) {
    HttpRequest post;
    post.method = method;
    post.url = origin_.url("/echo");
    post.headers = {{"Content-Type", "text/plain"}};
    post.body = "payload";
    auto echoed = c.send(post);
    ASSERT_TRUE(echoed.ok());
    EXPECT_EQ(echoed->body, std::string(method) + " payload");
  }

  EXPECT_EQ(get(c, "/missing").status, 404);  // an error status is an answer, not a failure
  const HttpResponse moved = get(c, "/moved");
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body, "hi ");
}

TEST_F(HttpClientTest, failures_are_http_errors) {
  const HttpClient c = client({});
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(dead_port()) + "/";
  auto refused = c.send(req);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Http);
  EXPECT_EQ(refused.error().message().rfind("HTTP error: ", 0), 0u);

  req.url = "file:///etc/passwd";
  auto other_scheme = c.send(req);
  ASSERT_FALSE(other_scheme.ok());
  EXPECT_EQ(other_scheme.error().kind(), AppError::Kind::Http);
}

TEST(HttpHeaderCheck, names_and_values_that_could_split_a_request_are_refused) {
  using namespace std::string_literals;
  const struct {
    std::string name;
    std::string value;
    bool sendable;
  } cases[] = {
      {"Authorization", "Bearer at_0123abcd", true},
      {"X-Empty", "", true},
      {"Accept", "text/html, application/json;q=0.9", true},
      {"X-Tab", "a\tb", true},  // a tab is white space inside a value
      {"X-Utf8", "gr\xc3\xbc\xc3\x9f", true},
      {"Authorization", "Bearer abc\r\nX-Evil: injected", false},
      {"Authorization", "Bearer abc\nX-Evil: injected", false},
      {"Authorization", "Bearer abc\r", false},
      {"Authorization", "Bearer abc\0def"s, false},
      {"", "value", false},
      {"X-Evil\r\nHost", "x", false},
      {"X\nY", "x", false},
      {"X\0Y"s, "x", false},
      {"X Y", "x", false},
      {"X:Y", "x", false},
      {"X-Del\x7f", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_sendable_header(c.name, c.value), c.sendable) << c.name << ": " << c.value;
  }
}

TEST_F(HttpClientTest, a_header_with_a_line_break_is_never_sent) {
  std::atomic<int> arrived{0};
  LoopbackServer server;
  server.routes().Get("/count", [&](const httplib::Request&, httplib::Response& res) {
    ++arrived;
    res.set_content("ok", "text/plain");
  });
  server.start();
  const HttpClient c = client({});
  for (const auto& header : std::vector<std::pair<std::string, std::string>>{
           {"Authorization", "Bearer abc\r\nX-Evil: injected"}, {"X-Evil\r\nHost", "x"}}) {
    HttpRequest req;
    req.url = server.url("/count");
    req.headers = {header};
    auto sent = c.send(req);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind(), AppError::Kind::Http);
    // The refusal names the header, never its value (a token).
    EXPECT_EQ(sent.error().message().find("injected"), std::string::npos) << sent.error().message();
    EXPECT_EQ(sent.error().message().find('\n'), std::string::npos) << sent.error().message();
  }
  EXPECT_EQ(arrived.load(), 0);
  HttpRequest fine;
  fine.url = server.url("/count");
  fine.headers = {{"Authorization", "Bearer abc"}};
  auto sent = c.send(fine);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(arrived.load(), 1);
}

TEST_F(HttpClientTest, a_total_bound_ends_a_slow_request) {
  const HttpClient c = client({});
  HttpRequest req;
  req.url = origin_.url("/slow");
  req.total_timeout_ms = 50;
  auto res = c.send(req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().kind(), AppError::Kind::Http);
}

// A request inside a cancel scope ends when its owner cancels from another thread,
// also while the server sends nothing at all; outside a scope nothing changes.
TEST_F(HttpClientTest, a_cancel_from_another_thread_ends_a_request_that_waits) {
  // Shared with the server's handler thread, which may outlive this test's frame.
  auto server_done = std::make_shared<std::atomic<bool>>(false);
  origin_.routes().Get("/never", [server_done](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [server_done](std::size_t, httplib::DataSink& sink) {
      while (!*server_done && sink.is_writable()) std::this_thread::sleep_for(20ms);
      sink.done();
      return true;
    });
  });
  const HttpClient c = client({});
  auto flag = std::make_shared<CancelFlag>();
  std::thread canceller([flag] {
    std::this_thread::sleep_for(300ms);
    flag->cancel();
  });
  std::optional<Result<HttpResponse>> res;
  {
    const CancelScope scope(flag);
    HttpRequest req;
    req.url = origin_.url("/never");
    res = c.send(req);
  }
  canceller.join();
  *server_done = true;
  ASSERT_FALSE(res->ok());
  EXPECT_EQ(res->error().message(), "HTTP error: transfer cancelled");
  EXPECT_FALSE(cancel_requested());
  EXPECT_EQ(get(c, "/hello").status, 200);
}

// Remembers the last progress report and checks that reports never go back.
struct ProgressLog {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::function<bool(std::uint64_t, std::uint64_t)> callback() {
    return [this](std::uint64_t d, std::uint64_t t) {
      EXPECT_GE(d, done);
      done = d;
      total = t;
      return true;
    };
  }
};

TEST_F(HttpClientTest, bodies_stream_to_a_sink_with_progress_and_the_caller_can_stop) {
  const HttpClient c = client({});
  std::string streamed;
  ProgressLog progress;
  HttpRequest req;
  req.url = origin_.url("/big");
  req.sink = [&](const char* data, std::size_t n) {
    streamed.append(data, n);
    return true;
  };
  req.progress = progress.callback();
  auto res = c.send(req);
  ASSERT_TRUE(res.ok());
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(streamed.size(), 256u * 1024);
  EXPECT_EQ(progress.done, 256u * 1024);
  EXPECT_EQ(progress.total, 256u * 1024);

  progress = {};
  req.sink = [](const char*, std::size_t) { return false; };
  auto stopped = c.send(req);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "HTTP error: transfer cancelled");

  req.sink = nullptr;
  req.progress = [](std::uint64_t done, std::uint64_t) { return done == 0; };
  EXPECT_FALSE(c.send(req).ok());
}

TEST_F(HttpClientTest, an_upload_reports_the_bytes_it_sends) {
  const HttpClient c = client({});
  HttpRequest post;
  post.method = "POST";
  post.url = origin_.url("/echo");
  post.headers = {{"Content-Type", "application/octet-stream"}};
  post.body = std::string(1024 * 1024, 'u');
  ProgressLog progress;
  post.progress = progress.callback();
  auto res = c.send(post);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), post.body.size() + 5);  // "POST " + body
  EXPECT_EQ(progress.done, post.body.size());
  EXPECT_EQ(progress.total, post.body.size());
}

TEST_F(HttpClientTest, copies_of_a_client_share_one_connection_pool) {
  const HttpClient a = client({});
  const HttpClient b = a;
  const std::string first = get(a, "/peer").body;
  EXPECT_EQ(get(b, "/peer").body, first);
  EXPECT_EQ(get(a, "/peer").body, first);
}

TEST_F(HttpClientTest, manual_proxy_sends_credentials_outside_the_url) {
  const std::string password = "p@ss:/#word";
  TestProxy proxy("Basic YW5uOnBAc3M6LyN3b3Jk");  // ann:p@ss:/#word

  const HttpClient good = client(manual(proxy.port(), " ann ", " " + password + " "));
  const HttpResponse ok = get(good, "/hello");
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(via_proxy(ok));
  EXPECT_EQ(ok.body, "hi ");
  EXPECT_EQ(proxy.last_target, origin_.url("/hello"));
  EXPECT_EQ(good.describe_proxy(), "http://ann:***@127.0.0.1:" + std::to_string(proxy.port()));

  HttpRequest post;
  post.method = "POST";
  post.url = origin_.url("/echo");
  post.body = "through";
  auto posted = good.send(post);
  ASSERT_TRUE(posted.ok());
  EXPECT_EQ(posted->body, "POST through");

  EXPECT_EQ(get(client(manual(proxy.port(), "ann", "wrong")), "/hello").status, 407);
  EXPECT_EQ(get(client(manual(proxy.port())), "/hello").status, 407);
  // A password without a user name is not sent at all.
  EXPECT_EQ(get(client(manual(proxy.port(), "", password)), "/hello").status, 407);
}

TEST_F(HttpClientTest, manual_user_with_empty_password_sends_the_empty_password) {
  TestProxy proxy("Basic YW5uOg==");  // ann:
  EXPECT_EQ(get(client(manual(proxy.port(), "ann", "")), "/hello").status, 200);
}

TEST_F(HttpClientTest, manual_proxy_takes_every_host_even_under_no_proxy) {
  TestProxy proxy;
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  EXPECT_TRUE(via_proxy(get(client(manual(proxy.port())), "/hello")));
  ::unsetenv("no_proxy");
}

TEST_F(HttpClientTest, mode_none_ignores_proxy_variables_and_auto_follows_them) {
  TestProxy proxy;
  const std::string dead = "http://127.0.0.1:" + std::to_string(dead_port());
  ::setenv("http_proxy", dead.c_str(), 1);
  ::setenv("all_proxy", dead.c_str(), 1);
  const HttpResponse direct = get(client({}), "/hello");
  EXPECT_EQ(direct.status, 200);
  EXPECT_FALSE(via_proxy(direct));

  const std::string live = "http://127.0.0.1:" + std::to_string(proxy.port());
  ::setenv("http_proxy", live.c_str(), 1);
  ProxySettings automatic;
  automatic.mode = ProxyMode::Auto;
  EXPECT_TRUE(via_proxy(get(client(automatic), "/hello")));
  EXPECT_EQ(client(automatic).describe_proxy(), "");
  ::unsetenv("http_proxy");
  ::unsetenv("all_proxy");
}

TEST_F(HttpClientTest, shared_client_starts_direct_and_follows_rebuilds) {
  TestProxy proxy;
  const std::string dead = "http://127.0.0.1:" + std::to_string(dead_port());
  ::setenv("http_proxy", dead.c_str(), 1);
  EXPECT_FALSE(via_proxy(get(shared_http_client(), "/hello")));  // first use: direct, not the environment
  ::unsetenv("http_proxy");

  rebuild_http_client(manual(proxy.port()));
  const HttpClient taken_before_switch = shared_http_client();
  EXPECT_TRUE(via_proxy(get(taken_before_switch, "/hello")));

  // A failed rebuild keeps the route that worked.
  testing::internal::CaptureStderr();
  ProxySettings blank = manual(proxy.port());
  blank.host = "  ";
  rebuild_http_client(blank);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("HTTP client proxy rebuild failed: Proxy host is empty"), std::string::npos) << log;
  EXPECT_TRUE(via_proxy(get(shared_http_client(), "/hello")));

  // Switching to direct: copies taken later connect directly, the old copy keeps its proxy.
  rebuild_http_client(ProxySettings{});
  EXPECT_FALSE(via_proxy(get(shared_http_client(), "/hello")));
  EXPECT_TRUE(via_proxy(get(taken_before_switch, "/hello")));
}

TEST_F(HttpClientTest, shared_client_is_safe_to_take_and_rebuild_from_many_threads) {
  TestProxy proxy;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 10; ++j) {
        if (i % 2) {
          rebuild_http_client(j % 2 ? manual(proxy.port()) : ProxySettings{});
        } else {
          HttpRequest req;
          req.url = origin_.url("/hello");
          auto res = shared_http_client().send(req);
          if (!res.ok() || res->status != 200) ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  rebuild_http_client(ProxySettings{});
}
