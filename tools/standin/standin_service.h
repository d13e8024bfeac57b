#pragma once
// A stand-in for the product's web service on 127.0.0.1, for tests and hand use:
// OAuth authorize (approves at once in test mode, an approve/deny page by hand),
// token (authorization code with PKCE, rotating refresh tokens), userinfo and the
// desktop profile. Every answer can be scripted per endpoint, and every request is
// logged; both are reachable over the control endpoints below /__control/.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pixtrove::standin {

// A scripted answer for one endpoint ("authorize", "token", "userinfo", "profile").
struct ScriptedAnswer {
  int status = 200;  // 0: the endpoint's own answer, after the delay
  std::string body;
  std::string content_type = "application/json";
  int delay_ms = 0;
  bool hang = false;  // holds the connection until the service stops
  int times = 1;      // how many requests it answers; 0: every request

  static ScriptedAnswer reply(int status, std::string body, int times = 1) {
    ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    a.times = times;
    return a;
  }
  static ScriptedAnswer delayed(int delay_ms) {
    ScriptedAnswer a;
    a.status = 0;
    a.delay_ms = delay_ms;
    return a;
  }
  static ScriptedAnswer hanging() {
    ScriptedAnswer a;
    a.hang = true;
    return a;
  }
};

struct LoggedRequest {
  std::string endpoint;  // as above, "control" or "other"
  std::string method;
  std::string path;
  std::string params_json;  // query and form parameters as a JSON object
  std::string authorization;
  std::vector<std::string> header_names;  // every header the request carried, in order
};

class Service {
 public:
  struct Options {
    bool auto_approve = true;  // false: the authorize page asks
    std::int64_t expires_in = 3600;
  };
  Service();
  explicit Service(Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Binds a free port on 127.0.0.1 and serves on a thread of its own.
  bool start();
  void stop();
  int port() const;
  std::string base_url() const;

  void script(const std::string& endpoint, ScriptedAnswer answer);
  void clear_scripts();
  void set_expires_in(std::int64_t seconds);
  std::vector<LoggedRequest> requests() const;
  // Requests of one endpoint.
  std::vector<LoggedRequest> requests(const std::string& endpoint) const;
  void clear_requests();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace pixtrove::standin
