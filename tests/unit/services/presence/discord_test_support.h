#pragma once
// A private place for the stand-in Discord client: $XDG_RUNTIME_DIR and $TMPDIR of
// the test's own, DISCORD_INSTANCE_IPC_PATH unset. The waits are long enough for any
// answer the stand-in gives on a busy machine, as an answer ends them at once; a
// test that waits one out on purpose shortens it. Skips when a real Discord client
// listens in /tmp, where every search ends.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/presence/discord_ipc.h"
#include "services/presence/discord_probe.h"
#include "unit/services/presence/discord_stand_in.h"
#include "unit/temp_dir.h"

namespace pixtrove::testing {

class DiscordEnv {
 public:
  DiscordEnv() {
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "DISCORD_INSTANCE_IPC_PATH", "PIXTROVE_DISCORD_RPC_CLIENT_ID"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    ::unsetenv("DISCORD_INSTANCE_IPC_PATH");
    ::unsetenv("PIXTROVE_DISCORD_RPC_CLIENT_ID");
    set_waits(kAnswerWait, kAnswerWait);
    clear_presence_on_exit();
  }
  ~DiscordEnv() {
    clear_presence_on_exit();
    set_discord_ipc_waits(std::nullopt);
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  DiscordEnv(const DiscordEnv&) = delete;
  DiscordEnv& operator=(const DiscordEnv&) = delete;

  // For a stand-in that answers.
  static constexpr std::chrono::milliseconds kAnswerWait{10000};
  // For a wait that runs out, as no answer comes.
  static constexpr std::chrono::milliseconds kNoAnswerWait{300};
  static void set_waits(std::chrono::milliseconds ready, std::chrono::milliseconds answer) {
    set_discord_ipc_waits(DiscordIpcWaits{ready, answer});
  }

  // A Discord client somewhere in the search that is not ours.
  static bool foreign_discord_listens() { return discord_ipc_reachable(); }

  std::unique_ptr<DiscordStandIn> start(DiscordStandIn::Options options = {}, int number = 0) {
    return start_at(runtime.path() / ("discord-ipc-" + std::to_string(number)), std::move(options));
  }
  std::unique_ptr<DiscordStandIn> start_at(const std::filesystem::path& socket, DiscordStandIn::Options options = {}) {
    auto server = std::make_unique<DiscordStandIn>(socket, logs.path() / ("frames-" + std::to_string(next_++) + ".jsonl"),
                                                   std::move(options));
    EXPECT_TRUE(server->listening());
    return server;
  }

  TempDir runtime;
  TempDir tmp;
  TempDir logs;

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
  int next_ = 0;
};

#define SKIP_WHEN_DISCORD_RUNS(env) \
  if ((env).foreign_discord_listens()) GTEST_SKIP() << "a Discord client listens in /tmp"

}  // namespace pixtrove::testing
