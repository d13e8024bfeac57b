#pragma once
// A stand-in for the product's web service on 127.0.0.1, for tests and hand use:
// OAuth authorize (approves at once in test mode, an approve/deny page by hand),
// token (authorization code with PKCE, rotating refresh tokens), userinfo and the
// desktop API (profile, the paged uploads of a fixture library, analytics, upload),
// the public pages of uploads (/img/<id>, /vid/<id>) and media bytes on its own
// origin and on a second loopback listener (a second origin), with redirects
// between the two. Every answer can be scripted per
// endpoint, and every request is logged; both are reachable over the control
// endpoints below /__control/.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pixtrove::standin {

// A package the stand-in serves at /packages/<name>: a file on disk, sent with a
// Content-Length, chunked, or without either (the connection's end ends it), in
// pieces of chunk_bytes with a pause between them, and optionally cut off after
// cut_after bytes (the connection then closes).
struct ServedPackage {
  std::string file;
  std::string mode = "length";  // "length", "chunked", "close"
  std::size_t chunk_bytes = 64 * 1024;
  int pause_ms = 0;
  std::int64_t cut_after = -1;
};

// A scripted answer for one endpoint ("authorize", "token", "userinfo", "profile",
// "uploads", "analytics", "upload", "media", "media-second", "redirect", "share", "feed", "package").
struct ScriptedAnswer {
  int status = 200;  // 0: the endpoint's own answer, after the delay
  std::string body;
  std::string content_type = "application/json";
  int delay_ms = 0;
  bool hang = false;  // holds the connection until the service stops
  int times = 1;      // how many requests it answers; 0: every request
  // >= 0: a stalled answer: the status and headers (a length past what is sent),
  // this many bytes of the body, then nothing more until the service stops.
  std::int64_t stall_after = -1;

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
  static ScriptedAnswer stalling(std::string body, std::int64_t after_bytes) {
    ScriptedAnswer a;
    a.body = std::move(body);
    a.stall_after = after_bytes;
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
  std::string upload_json;  // an upload's file part: {name, filename, contentType, bytes}; "" otherwise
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
  // The second origin, which serves media only.
  std::string second_base_url() const;

  // The cloud library the uploads list pages over (rows as given; an upload goes
  // to the front, newest first) and whether its answers carry a `pagination` object.
  void set_library(const std::string& rows_json, bool pagination);
  // Bytes served at /media/<name> on both origins.
  void set_media(const std::string& name, std::string bytes, std::string content_type);
  // A generated body of `size` bytes, streamed (for large transfers).
  void set_generated_media(const std::string& name, std::uint64_t size, std::string content_type);

  void script(const std::string& endpoint, ScriptedAnswer answer);
  // The release record that GET /api/updates/<product>/<version> answers (JSON
  // text); empty: 204, no update.
  void set_feed_record(std::string json_text);
  void serve_package(const std::string& name, ServedPackage package);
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
