#pragma once
// The stand-in Discord client (tools/discord_stand_in.cpp) as a child process of a
// test, with the frames it received read back from its log.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pixtrove::testing {

class DiscordStandIn {
 public:
  struct Options {
    Options(std::string handshake_reply = "ready", std::string activity_reply = "answer")
        : handshake(std::move(handshake_reply)), activity(std::move(activity_reply)) {}
    std::string handshake;
    std::string activity;
    // Runs the server as this user through setpriv (the test must be root).
    std::optional<std::string> as_user;
  };

  DiscordStandIn(std::filesystem::path socket, std::filesystem::path log, Options options)
      : socket_(std::move(socket)), log_(std::move(log)) {
    std::vector<std::string> args;
    if (options.as_user) {
      args = {"/usr/bin/setpriv", "--reuid=" + *options.as_user, "--regid=nogroup", "--clear-groups", "--"};
    }
    args.insert(args.end(), {PIXTROVE_DISCORD_STANDIN, "--socket", socket_.string(), "--log", log_.string(),
                             "--handshake", options.handshake, "--activity", options.activity});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The server says "listening" once its socket accepts.
    FILE* lines = ::fdopen(out[0], "r");
    char buffer[64] = {};
    listening_ = pid_ > 0 && std::fgets(buffer, sizeof buffer, lines) && std::string(buffer) == "listening\n";
    std::fclose(lines);
  }
  ~DiscordStandIn() { stop(); }
  DiscordStandIn(const DiscordStandIn&) = delete;
  DiscordStandIn& operator=(const DiscordStandIn&) = delete;

  bool listening() const { return listening_; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Every frame received so far: {"conn", "opcode", "body"}.
  std::vector<nlohmann::json> frames() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      if (!parsed.is_discarded()) out.push_back(std::move(parsed));
    }
    return out;
  }
  // The activities of the SET_ACTIVITY frames received, in order.
  std::vector<nlohmann::json> activities() const {
    std::vector<nlohmann::json> out;
    for (const auto& f : frames()) {
      if (f["opcode"] == 1 && f["body"].value("cmd", "") == "SET_ACTIVITY") out.push_back(f["body"]["args"]["activity"]);
    }
    return out;
  }
  // The activities once there are at least n of them (a clearing awaits no answer,
  // so its frame may still be on its way), or what came within 5 s.
  std::vector<nlohmann::json> activities_once(std::size_t n) const {
    for (int i = 0; i < 250; ++i) {
      auto got = activities();
      if (got.size() >= n) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return activities();
  }
  std::size_t handshakes() const {
    std::size_t n = 0;
    for (const auto& f : frames()) n += f["opcode"] == 0;
    return n;
  }

 private:
  std::filesystem::path socket_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  bool listening_ = false;
};

}  // namespace pixtrove::testing
