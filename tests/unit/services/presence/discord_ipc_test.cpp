#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "services/presence/discord_ipc.h"
#include "services/presence/discord_probe.h"
#include "unit/services/presence/discord_test_support.h"

using pixtrove::clear_presence_on_exit;
using pixtrove::discord_ipc_handshake;
using pixtrove::discord_set_activity;
using pixtrove::presence_connection_client_id;
using pixtrove::testing::DiscordEnv;
using pixtrove::testing::DiscordStandIn;

namespace {

const std::string kClientId = "12345678901234567";
const std::string kActivity = R"({"details":"d","type":0})";

std::string outcome(const pixtrove::DiscordIpcStatus& status) { return status ? status->message() : "ok"; }

}  // namespace

TEST(DiscordIpcBodies, compact_with_keys_in_byte_order) {
  EXPECT_EQ(pixtrove::discord_handshake_body("42"), R"({"client_id":"42","v":1})");
  EXPECT_EQ(pixtrove::discord_set_activity_body(R"({"type":0,"details":"d"})", 7, "n-1"),
            R"({"args":{"activity":{"details":"d","type":0},"pid":7},"cmd":"SET_ACTIVITY","nonce":"n-1"})");
  EXPECT_EQ(pixtrove::discord_set_activity_body("null", 7, "n"),
            R"({"args":{"activity":null,"pid":7},"cmd":"SET_ACTIVITY","nonce":"n"})");
}

TEST(DiscordIpcBodies, utf8_errors_are_described_where_they_start) {
  struct Case {
    std::string bytes;
    std::optional<std::string> expected;
  } cases[] = {
      {"plain \xC3\xB6 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC3\x28", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xE2\x82\x28", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(pixtrove::utf8_error_description(c.bytes), c.expected) << c.bytes;
}

// What the handshake makes of each way the client may answer it.
TEST(DiscordIpcHandshake, answers_table) {
  DiscordEnv env;
  SKIP_WHEN_DISCORD_RUNS(env);
  const std::string timed_out = "Discord IPC handshake failed: timed out waiting for READY";
  const std::string closed = "Discord IPC connection closed";
  struct Case {
    const char* reply;
    std::string expected;
  } cases[] = {
      {"ready", "ok"},
      {"max", "ok"},  // a 65 536-byte body is read
      {"opcode3-ready", "ok"},
      {"spaced-ready", "ok"},
      {"ready-in-error", "ok"},
      // Refused from its header: reading the missing body would have waited out the deadline.
      {"oversize", "Discord IPC handshake failed: frame too large (65537 bytes)"},
      {"bad-utf8", "Discord IPC handshake failed: invalid UTF-8 in IPC frame: invalid utf-8 sequence of 1 bytes from index 20"},
      {"error", R"(Discord IPC handshake failed: {"data":{"code":4000,"message":"Invalid Client ID"},"evt":"ERROR","nonce":null})"},
      {"code", R"(Discord IPC handshake failed: {"code":4000,"message":"Invalid Client ID"})"},
      {"spaced-dispatch", timed_out},
      {"empty", timed_out},
      {"silence", timed_out},
      {"no-read", timed_out},
      {"close-mid", closed},
      {"header-close", closed},
      {"close", closed},
      // Ends at once instead of spinning through empty frames until the deadline.
      {"flood", "Discord IPC handshake failed: too many frames before READY"},
  };
  for (const auto& c : cases) {
    // Only a READY that never comes waits the deadline out; every answer ends it.
    env.set_waits(c.expected == timed_out ? DiscordEnv::kNoAnswerWait : DiscordEnv::kAnswerWait, DiscordEnv::kAnswerWait);
    auto server = env.start({c.reply});
    EXPECT_EQ(outcome(discord_ipc_handshake(kClientId)), c.expected) << c.reply;
    const bool ok = c.expected == "ok";
    EXPECT_EQ(presence_connection_client_id(), ok ? std::optional(kClientId) : std::nullopt) << c.reply;
    clear_presence_on_exit();
    server->stop();
  }
}

TEST(DiscordIpcHandshake, says_hello_with_the_client_id_once) {
  DiscordEnv env;
  SKIP_WHEN_DISCORD_RUNS(env);
  auto server = env.start();
  ASSERT_FALSE(discord_ipc_handshake(kClientId));
  auto frames = server->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["opcode"], 0);
  EXPECT_EQ(frames[0]["body"], (nlohmann::json{{"client_id", kClientId}, {"v", 1}}));
}

TEST(DiscordIpcHandshake, without_a_client_it_cannot_connect) {
  DiscordEnv env;
  SKIP_WHEN_DISCORD_RUNS(env);
  EXPECT_EQ(outcome(discord_ipc_handshake(kClientId)), "could not connect to Discord IPC");
  EXPECT_FALSE(presence_connection_client_id());
}

TEST(DiscordIpcActivity, answers_table) {
  DiscordEnv env;
  SKIP_WHEN_DISCORD_RUNS(env);
  // kept: the connection stays for the next activity. A failed exchange whose
  // stream is whole leaves it for the caller to clear; one that stopped part-way
  // through a frame (or never ended one) is dropped, since the next read would
  // begin in the middle of a frame.
  struct Case {
    const char* reply;
    std::string expected;
    bool kept;
    bool answers = true;  // false: the stand-in never ends an answer, so the wait runs out
  } cases[] = {
      {"answer", "ok", true},
      {"silence", "ok", true, false},  // no answer within the wait is not a failure
      {"no-read", "ok", true, false},  // nor is a client that stopped reading
      {"cut-off", "timed out", false, false},  // an answer cut off at the deadline breaks the stream
      {"error", R"(Discord SET_ACTIVITY failed: {"cmd":"SET_ACTIVITY","data":{"code":4000,"message":"Invalid Client ID"},"evt":"ERROR","nonce":")", true},
      {"oversize", "Discord IPC handshake failed: frame too large (65537 bytes)", false},
      {"close", "Discord IPC connection closed", false},
      {"flood", "Discord SET_ACTIVITY failed: too many frames before the answer", false},
  };
  for (const auto& c : cases) {
    env.set_waits(DiscordEnv::kAnswerWait, c.answers ? DiscordEnv::kAnswerWait : DiscordEnv::kNoAnswerWait);
    auto server = env.start({"ready", c.reply});
    ASSERT_FALSE(discord_ipc_handshake(kClientId)) << c.reply;
    const std::string got = outcome(discord_set_activity(kActivity));
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.reply;
    EXPECT_EQ(presence_connection_client_id(), c.kept ? std::optional(kClientId) : std::nullopt) << c.reply;
    clear_presence_on_exit();
    server->stop();
  }
}

TEST(DiscordIpcActivity, each_request_carries_the_pid_and_a_fresh_nonce) {
  DiscordEnv env;
  SKIP_WHEN_DISCORD_RUNS(env);
  auto server = env.start();
  ASSERT_FALSE(discord_ipc_handshake(kClientId));
  ASSERT_FALSE(discord_set_activity(kActivity));
  ASSERT_FALSE(discord_set_activity(kActivity));
  std::vector<nlohmann::json> requests;
  for (const auto& f : server->frames()) {
    if (f["opcode"] == 1) requests.push_back(f["body"]);
  }
  ASSERT_EQ(requests.size(), 2u);
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& r : requests) {
    EXPECT_EQ(r["cmd"], "SET_ACTIVITY");
    EXPECT_EQ(r["args"]["pid"], ::getpid());
    EXPECT_EQ(r["args"]["activity"], nlohmann::json::parse(kActivity));
    EXPECT_TRUE(std::regex_match(r["nonce"].get<std::string>(), uuid_v4)) << r["nonce"];
  }
  EXPECT_NE(requests[0]["nonce"], requests[1]["nonce"]);
  EXPECT_EQ(server->handshakes(), 1u);  // the stored connection is reused
}

TEST(DiscordIpcClearing, sends_one_null_activity_and_empties_the_slot) {
  DiscordEnv env;
  SKIP_WHEN_DISCORD_RUNS(env);
  auto server = env.start();
  // An empty slot: nothing is sent, nothing fails.
  EXPECT_FALSE(discord_set_activity(kActivity));
  clear_presence_on_exit();
  EXPECT_TRUE(server->frames().empty());

  ASSERT_FALSE(discord_ipc_handshake(kClientId));
  clear_presence_on_exit();
  clear_presence_on_exit();
  EXPECT_FALSE(presence_connection_client_id());
  const auto activities = server->activities_once(1);
  ASSERT_EQ(activities.size(), 1u);
  EXPECT_TRUE(activities[0].is_null());
}

// A client that stopped reading holds the connection's lock only for one exchange:
// a clearing that waits for it (as shutdown does) still ends.
TEST(DiscordIpcClearing, a_client_that_stopped_reading_cannot_hold_it_up) {
  DiscordEnv env;
  SKIP_WHEN_DISCORD_RUNS(env);
  auto server = env.start({"ready", "no-read"});
  env.set_waits(DiscordEnv::kAnswerWait, DiscordEnv::kNoAnswerWait);
  ASSERT_FALSE(discord_ipc_handshake(kClientId));
  // Larger than the socket buffers, so the writes themselves stall.
  const std::string big = R"({"details":")" + std::string(4 << 20, 'x') + R"("})";
  pixtrove::DiscordIpcStatus exchange;
  std::thread worker([&] { exchange = discord_set_activity(big); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  clear_presence_on_exit();
  worker.join();
  ASSERT_TRUE(exchange);
  EXPECT_TRUE(exchange->timed_out) << exchange->message();
  EXPECT_FALSE(presence_connection_client_id());
}

TEST(DiscordIpcConnect, unusable_instance_paths_fall_through_to_the_numbered_sockets) {
  DiscordEnv env;
  SKIP_WHEN_DISCORD_RUNS(env);
  // Sockets 0 to 2 are absent; 3 listens.
  auto server = env.start({}, 3);
  const auto file = env.tmp.write("plain-file", "not a socket");
  const std::string too_long = "/" + std::string(200, 'a');
  for (const std::string& instance : {std::string("   "), (env.tmp.path() / "missing").string(), file.string(),
                                      env.tmp.path().string(), too_long}) {
    ::setenv("DISCORD_INSTANCE_IPC_PATH", instance.c_str(), 1);
    ASSERT_FALSE(discord_ipc_handshake(kClientId)) << instance;
    clear_presence_on_exit();
  }
  EXPECT_EQ(server->handshakes(), 5u);

  // A usable instance path comes first.
  auto instance = env.start_at(env.tmp.path() / "instance.sock");
  ::setenv("DISCORD_INSTANCE_IPC_PATH", (env.tmp.path() / "instance.sock").c_str(), 1);
  ASSERT_FALSE(discord_ipc_handshake(kClientId));
  EXPECT_EQ(instance->handshakes(), 1u);
  EXPECT_EQ(server->handshakes(), 5u);
}

TEST(DiscordIpcConnect, packaged_clients_and_the_temp_folder_are_searched) {
  DiscordEnv env;
  SKIP_WHEN_DISCORD_RUNS(env);
  for (const auto& folder : {env.runtime.path() / "app" / "com.discordapp.Discord", env.runtime.path() / "snap.discord",
                             env.tmp.path()}) {
    std::filesystem::create_directories(folder);
    auto server = env.start_at(folder / "discord-ipc-7");
    EXPECT_TRUE(pixtrove::discord_ipc_reachable()) << folder;
    server->stop();
    EXPECT_FALSE(pixtrove::discord_ipc_reachable()) << folder;  // the socket file stays, nobody listens
  }
}

// Only the user's own Discord: a socket whose listener runs as someone else counts
// as absent, for the presence and for the probe alike.
TEST(DiscordIpcConnect, another_users_socket_is_skipped) {
  DiscordEnv env;
  SKIP_WHEN_DISCORD_RUNS(env);
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  // A folder the other user may reach and write.
  const auto shared = env.tmp.path() / "shared";
  std::filesystem::create_directories(shared);
  ::chmod(env.tmp.path().c_str(), 0755);
  ::chmod(shared.c_str(), 0777);
  DiscordStandIn::Options as_nobody;
  as_nobody.as_user = "nobody";
  DiscordStandIn foreign(shared / "discord-ipc-0", shared / "frames.jsonl", as_nobody);
  ASSERT_TRUE(foreign.listening());
  ::setenv("TMPDIR", shared.c_str(), 1);
  EXPECT_FALSE(pixtrove::discord_ipc_reachable());
  EXPECT_EQ(outcome(discord_ipc_handshake(kClientId)), "could not connect to Discord IPC");
  EXPECT_TRUE(foreign.frames().empty());

  auto own = env.start({}, 5);
  EXPECT_TRUE(pixtrove::discord_ipc_reachable());
  EXPECT_FALSE(discord_ipc_handshake(kClientId));
}
