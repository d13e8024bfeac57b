// Stands in for the Discord desktop client's local socket in tests: listens on the
// given path, answers the handshake with a READY dispatch and SET_ACTIVITY with an
// answer, or as scripted, and logs every frame it receives as one JSON line.
//
//   pixtrove-discord-stand-in --socket PATH [--log FILE] [--handshake REPLY] [--activity REPLY]
//
// Handshake replies: ready (default), silence, error (an ERROR event), code (a frame
// with "code": only), spaced-ready and spaced-dispatch (blanks after the colons, with
// and without the word READY), ready-in-error, opcode3-ready, max (a 65 536-byte body
// holding READY), oversize (a header announcing 65 537 bytes, no body), bad-utf8,
// empty (an empty body), close-mid (a header, part of its body, then the close),
// header-close (a header, then the close), close, no-read (never reads).
// Activity replies: answer (default) and the same names; "error" answers with an
// ERROR event naming SET_ACTIVITY, "no-read" stops reading after the handshake.
// "listening" is printed on standard output once the socket accepts.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

using json = nlohmann::json;

std::mutex g_log_mutex;
std::ofstream g_log;
std::string g_handshake_reply = "ready";
std::string g_activity_reply = "answer";
int g_next_connection = 0;

void put_le32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string frame(std::uint32_t opcode, const std::string& body, std::uint32_t announced) {
  std::string out;
  put_le32(out, opcode);
  put_le32(out, announced);
  return out + body;
}

bool send_frame(int fd, std::uint32_t opcode, const std::string& body) {
  return send_all(fd, frame(opcode, body, static_cast<std::uint32_t>(body.size())));
}

bool read_all(int fd, char* buffer, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::recv(fd, buffer + got, count - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void log_frame(int connection, std::uint32_t opcode, const std::string& body) {
  json parsed = json::parse(body, nullptr, false);
  json line{{"conn", connection}, {"opcode", opcode}, {"body", parsed.is_discarded() ? json(body) : parsed}};
  std::lock_guard lock(g_log_mutex);
  if (g_log.is_open()) g_log << line.dump() << std::endl;
}

void hold_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Sends the scripted reply; false when the connection is to end here.
bool reply(int fd, const std::string& how, const std::string& nonce, bool to_activity) {
  const json nonce_value = nonce.empty() ? json(nullptr) : json(nonce);
  if (how == "silence") return true;
  if (how == "ready") {
    json user{{"id", "1"}, {"username", "stand-in"}};
    return send_frame(fd, 1, json{{"cmd", "DISPATCH"}, {"data", {{"v", 1}, {"user", user}}}, {"evt", "READY"},
                                  {"nonce", nullptr}}.dump());
  }
  if (how == "answer") {
    return send_frame(fd, 1, json{{"cmd", "SET_ACTIVITY"}, {"data", json::object()}, {"evt", nullptr},
                                  {"nonce", nonce_value}}.dump());
  }
  if (how == "error") {
    json body{{"data", {{"code", 4000}, {"message", "Invalid Client ID"}}}, {"evt", "ERROR"}, {"nonce", nonce_value}};
    if (to_activity) body["cmd"] = "SET_ACTIVITY";
    return send_frame(fd, 1, body.dump());
  }
  if (how == "code") return send_frame(fd, 2, R"({"code":4000,"message":"Invalid Client ID"})");
  if (how == "spaced-ready") return send_frame(fd, 1, R"({"cmd": "DISPATCH", "evt": "READY"})");
  if (how == "spaced-dispatch") return send_frame(fd, 1, R"({"cmd": "DISPATCH", "evt": "HELLO"})");
  if (how == "ready-in-error") return send_frame(fd, 1, R"({"data":{"code":4000,"message":"READY"},"evt":"ERROR"})");
  if (how == "opcode3-ready") return send_frame(fd, 3, R"({"evt":"READY"})");
  if (how == "max") {
    std::string body = R"({"evt":"READY","pad":")";
    body += std::string(65536 - body.size() - 2, 'x') + "\"}";
    return send_frame(fd, 1, body);
  }
  if (how == "oversize") {
    send_all(fd, frame(1, "", 65537));
    return true;
  }
  if (how == "bad-utf8") return send_frame(fd, 1, "{\"evt\":\"READY\",\"x\":\"\xC3\x28\"}");
  if (how == "empty") return send_frame(fd, 1, "");
  if (how == "close-mid") {
    send_all(fd, frame(1, R"({"evt":)", 100));
    return false;
  }
  if (how == "header-close") {
    send_all(fd, frame(1, "", 40));
    return false;
  }
  if (how == "close") return false;
  // Part of a frame, then nothing more on a connection that stays open.
  if (how == "cut-off") {
    send_all(fd, frame(1, R"({"evt":)", 40));
    return true;
  }
  // Empty frames, as fast as the socket takes them, on a connection that stays open.
  if (how == "flood") {
    for (int i = 0; i < 100000; ++i) {
      if (!send_frame(fd, 1, "")) return false;
    }
    return true;
  }
  std::cerr << "unknown reply " << how << "\n";
  return false;
}

void serve(int fd) {
  int connection;
  {
    std::lock_guard lock(g_log_mutex);
    connection = g_next_connection++;
  }
  if (g_handshake_reply == "no-read") hold_forever();
  for (;;) {
    char header[8];
    if (!read_all(fd, header, sizeof header)) break;
    std::uint32_t opcode = 0, length = 0;
    std::memcpy(&opcode, header, 4);
    std::memcpy(&length, header + 4, 4);
    if (length > (1u << 20)) break;
    std::string body(length, '\0');
    if (!read_all(fd, body.data(), length)) break;
    log_frame(connection, opcode, body);
    const json parsed = json::parse(body, nullptr, false);
    const bool activity = opcode == 1 && parsed.is_object() && parsed.value("cmd", "") == "SET_ACTIVITY";
    const std::string nonce = parsed.is_object() && parsed.contains("nonce") && parsed["nonce"].is_string()
                                  ? parsed["nonce"].get<std::string>()
                                  : "";
    const std::string& how = activity ? g_activity_reply : g_handshake_reply;
    if (opcode == 0 || activity) {
      if (!reply(fd, how, nonce, activity)) break;
      if (opcode == 0 && g_activity_reply == "no-read") hold_forever();
    }
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  const std::string path = args["--socket"];
  if (path.empty()) {
    std::cerr << "usage: pixtrove-discord-stand-in --socket PATH [--log FILE] [--handshake R] [--activity R]\n";
    return 2;
  }
  if (args.count("--log")) g_log.open(args["--log"], std::ios::app);
  if (args.count("--handshake")) g_handshake_reply = args["--handshake"];
  if (args.count("--activity")) g_activity_reply = args["--activity"];
  ::signal(SIGPIPE, SIG_IGN);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    std::cerr << "socket path too long\n";
    return 2;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(path.c_str());
  if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(server, 16) != 0) {
    std::perror("listen");
    return 1;
  }
  // Open to every user, so a test that starts us as another user can still connect.
  ::chmod(path.c_str(), 0777);
  std::cout << "listening" << std::endl;
  for (;;) {
    const int client = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::thread(serve, client).detach();
  }
}
