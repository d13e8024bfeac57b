/*
 * Plays the server side of an OAuth sign-in with PKCE on a local HTTP port, along with two
 * endpoints that want the resulting bearer token. An approved authorize request stores its
 * challenge under a fresh code, and the token endpoint trades that code and a matching verifier
 * for tokens, which the user endpoints then look up. Those four endpoints first log the request,
 * then give a scripted answer if one is queued, and only then run their own handler. Scripts, log,
 * codes and tokens sit in one State behind one mutex, because server threads and the owner's calls
 * both reach them. The control routes let another process queue scripts, change settings and read
 * the log over HTTP.
 */
#include "standin_service.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace pixtrove::standin {
namespace {

using json = nlohmann::json;

constexpr const char* kRedirectUri = "pixtrove://auth/callback";

// Each byte gives two digits, so random_hex(16) returns 32 characters.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Gives the form a PKCE S256 challenge has: the URL alphabet and no "=" padding, so token can
// compare it directly with the stored challenge.
std::string base64url_sha256(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (unsigned char b : digest) {
    // Bits already written stay above the wanted ones; the mask with 63 drops them.
    bits = (bits << 8) | b;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(kAlphabet[(bits >> count) & 63]);
    }
  }
  // A digest has 256 bits, which is 42 groups of six and 4 bits over. Those 4 are shifted left by
  // 2 to fill a last character, so the result is 43 characters long.
  if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 63]);
  return out;
}

// Returns -1 for anything but a hex digit, which form_decode uses to tell a real escape from a
// stray percent sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes form encoding: "a+b" becomes "a b", and "%2B" becomes "+" (2 * 16 + 11 = 43). A percent
// sign without two hex digits after it, as in "5%" or "%zz", is kept as it stands.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() + 0 && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The first value of every name, from the query and, for form posts, the body.
std::map<std::string, std::string> parameters(const httplib::Request& req) {
  std::map<std::string, std::string> out;
  // emplace leaves an existing name alone, so what is in here already wins over the same name in
  // the body parsed below.
  for (const auto& [name, value] : req.params) out.emplace(name, value);
  if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
    std::string_view body = req.body;
    while (!body.empty()) {
      const auto amp = body.find('&');
      const std::string_view pair = body.substr(0, amp);
      // A pair without "=" becomes a name with an empty value: "a=1&b" gives a as "1" and b as "".
      const auto eq = pair.find('=');
      out.emplace(form_decode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1)));
      if (amp == std::string_view::npos) break;
      body.remove_prefix(amp + 1);
    }
  }
  return out;
}

std::string form_encode(const std::string& value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: as a negative char, a UTF-8 byte such as 0xC3 would index outside
  // kHex and be an invalid argument to isalnum. Here it becomes "%C3".
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Covers text placed in double-quoted attributes, as authorize does. Single quotes pass unchanged,
// so don't put the result in a single-quoted attribute.
std::string html_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// The routes and the server thread hold plain pointers to this object, so it must keep its address
// and outlive the thread; stop joins the thread before the destructor lets it go.
struct Service::State {
  Options options;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Tells handlers waiting in scripted to give up. It is atomic because they poll it without the
  // mutex.
  std::atomic<bool> stopping{false};

  // Guards the containers below. It is not recursive, so a method that locks it must not be called
  // while it is held.
  mutable std::mutex mutex;
  std::map<std::string, std::deque<ScriptedAnswer>> scripts;
  std::vector<LoggedRequest> log;
  std::map<std::string, std::string> codes;  // code -> challenge, single use
  std::set<std::string> refresh_tokens;
  // Nothing removes an access token after its lifetime; expires_in is only reported to the client.
  std::set<std::string> access_tokens;

  // The next scripted answer of the endpoint, if any.
  std::optional<ScriptedAnswer> next_script(const std::string& endpoint) {
    std::lock_guard lock(mutex);
    auto it = scripts.find(endpoint);
    if (it == scripts.end() || it->second.empty()) return std::nullopt;
    ScriptedAnswer answer = it->second.front();
    // The count goes down in the queued entry, not in the returned copy. With times 2, the first
    // call leaves 1, and the second reaches 0 and removes the entry. With times 0 the entry stays
    // in front, and those behind it wait until the scripts are cleared.
    if (answer.times > 0 && --it->second.front().times == 0) it->second.pop_front();
    return answer;
  }

  // Runs before any scripted wait, so a request that hangs is already in the log. The parameters
  // are kept as JSON text, which control parses again.
  void record(const std::string& endpoint, const httplib::Request& req) {
    json params = json::object();
    for (const auto& [k, v] : parameters(req)) params[k] = v;
    std::vector<std::string> header_names;
    for (const auto& [name, value] : req.headers) header_names.push_back(name);
    std::lock_guard lock(mutex);
    log.push_back({endpoint, req.method, req.path, params.dump(), req.get_header_value("Authorization"),
                   std::move(header_names)});
  }

  // Waits and answers as scripted; false when the endpoint is not scripted.
  bool scripted(const std::string& endpoint, httplib::Response& res) {
    auto answer = next_script(endpoint);
    if (!answer) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer->delay_ms);
    // The mutex is free during the wait, so other requests go on. A hang ignores the delay and
    // lasts until the service stops, noticed within about 20 ms.
    while ((answer->hang || std::chrono::steady_clock::now() < until) && !stopping) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Status 0 means a delay only: the endpoint's own handler then answers as usual.
    if (answer->status == 0) return false;
    res.status = answer->status;
    res.set_content(answer->body, answer->content_type.c_str());
    return true;
  }

  // Takes the mutex itself, so callers must have released it. Both grants end here, and each gets
  // a new pair of tokens.
  json issue_tokens() {
    const std::string access = "at_" + random_hex(16);
    const std::string refresh = "rt_" + random_hex(16);
    std::lock_guard lock(mutex);
    access_tokens.insert(access);
    refresh_tokens.insert(refresh);
    return {{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", options.expires_in},
            {"refresh_token", refresh}, {"scope", "openid profile email"}};
  }

  bool bearer_known(const httplib::Request& req) {
    const std::string header = req.get_header_value("Authorization");
    if (header.rfind("Bearer ", 0) != 0) return false;
    std::lock_guard lock(mutex);
    return access_tokens.count(header.substr(7)) > 0;
  }

  // Shared by automatic approval and the form's Approve button. The challenge is stored under the
  // code for token to check; the state goes back encoded again, "a b" as "a+b".
  std::string approve(const std::string& challenge, const std::string& state) {
    const std::string code = "code_" + random_hex(16);
    {
      std::lock_guard lock(mutex);
      codes[code] = challenge;
    }
    return std::string(kRedirectUri) + "?code=" + form_encode(code) + "&state=" + form_encode(state);
  }

  void routes();
  void authorize(const httplib::Request& req, httplib::Response& res);
  void token(const httplib::Request& req, httplib::Response& res);
  void control(const httplib::Request& req, httplib::Response& res);
};

namespace {

void json_answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // The replace handler turns invalid UTF-8 into replacement characters, where the default one
  // would throw.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void redirect(httplib::Response& res, const std::string& location) {
  res.status = 302;
  res.set_header("Location", location);
}

}  // namespace

void Service::State::authorize(const httplib::Request& req, httplib::Response& res) {
  const auto p = parameters(req);
  auto get = [&](const char* name) { return p.count(name) ? p.at(name) : std::string(); };
  // A request failing these checks gets a plain 400, never a redirect, since the redirect address
  // may itself be the wrong part.
  if (get("redirect_uri") != kRedirectUri || get("response_type") != "code" ||
      get("code_challenge_method") != "S256" || get("code_challenge").empty()) {
    json_answer(res, 400, {{"error", "invalid_request"}});
    return;
  }
  if (options.auto_approve) {
    redirect(res, approve(get("code_challenge"), get("state")));
    return;
  }
  // The form carries the challenge and state itself, as nothing is stored for a sign-in awaiting a
  // decision; the decision route reads both back.
  std::string hidden = "<input type=hidden name=code_challenge value=\"" + html_escape(get("code_challenge")) +
                       "\"><input type=hidden name=state value=\"" + html_escape(get("state")) + "\">";
  res.set_content("<!doctype html><title>Sign in to Pixtrove (stand-in)</title><h1>Sign in to Pixtrove?</h1>"
                  "<form method=post action=/api/oauth/authorize/decision>" + hidden +
                  "<button name=decision value=approve>Approve</button> "
                  "<button name=decision value=deny>Deny</button></form>",
                  "text/html");
}

void Service::State::token(const httplib::Request& req, httplib::Response& res) {
  const auto p = parameters(req);
  auto get = [&](const char* name) { return p.count(name) ? p.at(name) : std::string(); };
  if (get("client_id") != "desktop-pixtrove-app") {
    json_answer(res, 401, {{"error", "invalid_client"}});
    return;
  }
  if (get("grant_type") == "authorization_code") {
    std::string challenge;
    {
      std::lock_guard lock(mutex);
      auto it = codes.find(get("code"));
      if (it != codes.end()) {
        challenge = it->second;
        // The code is gone before the verifier is checked, so a failed exchange uses it up too.
        codes.erase(it);
      }
    }
    // An empty challenge stands for an unknown or used code. The lock above has ended by now, as
    // issue_tokens takes it again.
    if (challenge.empty() || get("redirect_uri") != kRedirectUri || base64url_sha256(get("code_verifier")) != challenge) {
      json_answer(res, 400, {{"error", "invalid_grant"}});
      return;
    }
    json_answer(res, 200, issue_tokens());
    return;
  }
  if (get("grant_type") == "refresh_token") {
    bool known = false;
    {
      std::lock_guard lock(mutex);
      known = refresh_tokens.erase(get("refresh_token")) > 0;  // each refresh token works once
    }
    if (!known) {
      json_answer(res, 400, {{"error", "invalid_grant"}, {"error_description", "unknown refresh token"}});
      return;
    }
    json_answer(res, 200, issue_tokens());
    return;
  }
  json_answer(res, 400, {{"error", "unsupported_grant_type"}});
}

void Service::State::control(const httplib::Request& req, httplib::Response& res) {
  if (req.path == "/__control/requests") {
    json list = json::array();
    const std::string only = req.get_param_value("endpoint");
    std::lock_guard lock(mutex);
    for (const auto& r : log) {
      if (!only.empty() && r.endpoint != only) continue;
      list.push_back({{"endpoint", r.endpoint}, {"method", r.method}, {"path", r.path},
                      {"params", json::parse(r.params_json)}, {"authorization", r.authorization},
                      {"headers", r.header_names}});
    }
    json_answer(res, 200, list);
    return;
  }
  // An empty body counts as {}, so a reset needs none. With exceptions off, malformed JSON gives a
  // discarded value, which fails the object test below.
  const json body = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
  if (!body.is_object()) {
    json_answer(res, 400, {{"error", "body must be a JSON object"}});
    return;
  }
  std::lock_guard lock(mutex);
  if (req.path == "/__control/script") {
    ScriptedAnswer a;
    a.status = body.value("status", 200);
    const json& b = body.contains("body") ? body["body"] : json("");
    // A string is sent as it is and any other JSON as its text: {"body":{"a":1}} answers with
    // {"a":1}.
    a.body = b.is_string() ? b.get<std::string>() : b.dump();
    a.content_type = body.value("contentType", std::string("application/json"));
    a.delay_ms = body.value("delayMs", 0);
    a.hang = body.value("hang", false);
    a.times = body.value("times", 1);
    scripts[body.value("endpoint", std::string())].push_back(a);
  } else if (req.path == "/__control/config") {
    // Keys left out keep their present setting. The new lifetime applies to tokens issued from now
    // on.
    if (body.contains("expiresIn")) options.expires_in = body["expiresIn"].get<std::int64_t>();
    if (body.contains("autoApprove")) options.auto_approve = body["autoApprove"].get<bool>();
  } else if (req.path == "/__control/reset") {
    // Codes, tokens and settings survive a reset, so a client that is signed in stays so.
    scripts.clear();
    log.clear();
  } else {
    json_answer(res, 404, {{"error", "unknown control endpoint"}});
    return;
  }
  json_answer(res, 200, {{"ok", true}});
}

void Service::State::routes() {
  // Wraps a handler in the fixed order of log, script, handler. The name is the key for both
  // scripts and log filters; the decision and control routes are not wrapped, so they are neither
  // logged nor scriptable.
  auto endpoint = [this](std::string name, auto handler) {
    return [this, name, handler](const httplib::Request& req, httplib::Response& res) {
      record(name, req);
      if (scripted(name, res)) return;
      handler(req, res);
    };
  };
  server.Get("/api/oauth/authorize", endpoint("authorize", [this](const auto& q, auto& s) { authorize(q, s); }));
  server.Post("/api/oauth/authorize/decision", [this](const httplib::Request& req, httplib::Response& res) {
    const auto p = parameters(req);
    const std::string state = p.count("state") ? p.at("state") : "";
    // Anything but an approval that brings a challenge counts as a denial.
    if (p.count("decision") && p.at("decision") == "approve" && p.count("code_challenge")) {
      redirect(res, approve(p.at("code_challenge"), state));
    } else {
      redirect(res, std::string(kRedirectUri) + "?error=access_denied&state=" + form_encode(state));
    }
  });
  server.Post("/api/oauth/token", endpoint("token", [this](const auto& q, auto& s) { token(q, s); }));
  server.Get("/api/oauth/userinfo", endpoint("userinfo", [this](const auto& q, auto& s) {
    if (!bearer_known(q)) return json_answer(s, 401, {{"error", "invalid_token"}});
    json_answer(s, 200, {{"sub", "user-1"}, {"name", "Test User"}, {"email", "tester@example.test"},
                         {"preferred_username", "tester"}});
  }));
  server.Get("/api/desktop/profile", endpoint("profile", [this](const auto& q, auto& s) {
    if (!bearer_known(q)) return json_answer(s, 401, {{"error", "unauthorized"}});
    json_answer(s, 200, {{"user", {{"displayName", "Test User"}, {"username", "tester"},
                                   {"email", "tester@example.test"}, {"plan", "PRO"}, {"role", "USER"}}},
                         {"usage", {{"uploads", 0}}}, {"profile", json::object()}});
  }));
  server.Get("/__control/requests", [this](const auto& q, auto& s) { control(q, s); });
  // Matches any single word; control itself answers 404 for those it doesn't know.
  server.Post(R"(/__control/\w+)", [this](const auto& q, auto& s) { control(q, s); });
}

Service::Service() : Service(Options{}) {}
Service::Service(Options options) : state_(std::make_unique<State>()) { state_->options = options; }
Service::~Service() { stop(); }

// Call it once. Routes are set before listening begins, and the port is bound before the thread
// starts, so base_url is valid as soon as this returns true.
bool Service::start() {
  state_->routes();
  // One request per connection: stopping never waits for an idle keep-alive.
  state_->server.set_keep_alive_max_count(1);
  state_->port = state_->server.bind_to_any_port("127.0.0.1");
  if (state_->port <= 0) return false;
  state_->thread = std::thread([s = state_.get()] { s->server.listen_after_bind(); });
  return true;
}

// The flag must be set before the join, which waits for running handlers: a hanging one leaves
// only when it sees the flag. Without a running thread this does nothing, so the destructor may
// call it again.
void Service::stop() {
  if (!state_->thread.joinable()) return;
  state_->stopping = true;
  state_->server.stop();
  state_->thread.join();
}

int Service::port() const { return state_->port; }
std::string Service::base_url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

void Service::script(const std::string& endpoint, ScriptedAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[endpoint].push_back(std::move(answer));
}

// An answer already being waited out goes on, since its handler works on a copy.
void Service::clear_scripts() {
  std::lock_guard lock(state_->mutex);
  state_->scripts.clear();
}

void Service::set_expires_in(std::int64_t seconds) {
  std::lock_guard lock(state_->mutex);
  state_->options.expires_in = seconds;
}

// Returns a copy made under the lock, so the caller can walk it while new requests arrive.
std::vector<LoggedRequest> Service::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::vector<LoggedRequest> Service::requests(const std::string& endpoint) const {
  std::vector<LoggedRequest> out;
  // requests() does the locking, so this must not lock as well. The entries are moved out of its
  // copy, and the log keeps its own.
  for (auto& r : requests()) {
    if (r.endpoint == endpoint) out.push_back(std::move(r));
  }
  return out;
}

void Service::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->log.clear();
}

}  // namespace pixtrove::standin
