/*
 * Checks how a presence update is built and sent: table tests pin the rules for names, links,
 * tokens and the activity JSON, and the fixture tests run the worker against a child process that
 * plays Discord and logs the frames it gets. A flow test starts that server, puts settings and
 * session values into the shared app state, calls update() and reads the log back. The worker's
 * connection outlives a single update, so handshake counts tell reuse from a new connection.
 * Environment variables steer the socket search and the client id, and the fixture's env member
 * restores them at the end.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "build_info.h"
#include "services/presence/discord_rpc.h"
#include "unit/services/presence/discord_test_support.h"
#include "unit/services/account/oauth_test_support.h"

using pixtrove::app_state;
using pixtrove::testing::DiscordEnv;
using pixtrove::testing::DiscordStandIn;
using nlohmann::json;

// Encoding works on UTF-8 bytes, not characters: the two bytes C3 B6 become %C3%B6 and a four-byte
// emoji becomes four escapes. The marks in the second row pass through unchanged.
TEST(DiscordPresenceRules, encode_uri_component_table) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"J\xC3\xB6rg K", "J%C3%B6rg%20K"},
      {"AZaz09!'()*-._~", "AZaz09!'()*-._~"},
      {"a/b?c#d&e=f+g%h", "a%2Fb%3Fc%23d%26e%3Df%2Bg%25h"},
      {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pixtrove::encode_uri_component(c.text), c.expected) << c.text;
}

// The rows pin the search order: top-level username, then preferred_username, then the same keys
// inside "user". A value that is blank after trimming, or not a string, falls through to the next
// candidate. JSON that is no object, or no JSON at all, gives nullopt instead of an exception.
TEST(DiscordPresenceRules, user_name_table) {
  struct Case {
    const char* info;
    std::optional<std::string> expected;
  } cases[] = {
      {R"({"username":" tester ","preferred_username":"other"})", "tester"},
      {R"({"username":"  ","preferred_username":" pref "})", "pref"},
      {R"({"username":5,"preferred_username":"pref"})", "pref"},
      {R"({"user":{"username":" J\u00f6rg K "}})", "J\xC3\xB6rg K"},
      {R"({"name":"x","user":{"preferred_username":"deep"}})", "deep"},
      {R"({"username":"top","user":{"username":"deep"}})", "top"},
      {R"({"username":" ","user":{"username":"\t"}})", std::nullopt},
      {R"(["username","x"])", std::nullopt},
      {R"("tester")", std::nullopt},
      {"null", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pixtrove::presence_bio_username_of(c.info), c.expected) << c.info;
}

// The margin is strict: an expiry exactly 60,000 ms ahead already counts as signed out, 60,001 ms
// ahead does not. A token with no known expiry counts as good.
TEST(DiscordPresenceRules, signed_in_needs_a_token_good_for_another_minute) {
  const std::int64_t now = 1'700'000'000'000;
  EXPECT_FALSE(pixtrove::is_signed_in_for_presence(false, std::nullopt, now));
  EXPECT_TRUE(pixtrove::is_signed_in_for_presence(true, std::nullopt, now));
  EXPECT_FALSE(pixtrove::is_signed_in_for_presence(true, now + 30'000, now));
  EXPECT_FALSE(pixtrove::is_signed_in_for_presence(true, now + 60'000, now));
  EXPECT_TRUE(pixtrove::is_signed_in_for_presence(true, now + 60'001, now));
}

TEST(DiscordPresenceRules, activity_keys_and_profile_link) {
  pixtrove::PresenceActivityInput input{"https://site.example/", "Label", std::nullopt};
  // Comparing the whole text also pins the sorted keys and the absence of "state" and "state_url"
  // when there is no link.
  EXPECT_EQ(pixtrove::presence_activity_json(input),
            R"({"assets":{"large_image":"pixtrove_logo","large_text":"Label"},"details":"quick snap, quick share",)"
            R"("details_url":"https://site.example/","instance":true,"type":0})");
  // The encoded name is appended to the base as it stands, so the base must bring its own trailing
  // slash.
  input.profile_link = pixtrove::presence_profile_link(true, true, R"({"user":{"username":"J\u00f6rg K"}})", "https://p/u/");
  EXPECT_EQ(input.profile_link, "https://p/u/J%C3%B6rg%20K");
  const json activity = json::parse(pixtrove::presence_activity_json(input));
  EXPECT_EQ(activity["state"], "Visit my pixtrove Bio");
  EXPECT_EQ(activity["state_url"], "https://p/u/J%C3%B6rg%20K");

  // This information would yield a name, so in the next two checks the one false flag alone
  // withholds the link.
  const std::optional<std::string> info = R"({"username":"tester"})";
  EXPECT_FALSE(pixtrove::presence_profile_link(false, true, info, "b/"));
  EXPECT_FALSE(pixtrove::presence_profile_link(true, false, info, "b/"));
  EXPECT_FALSE(pixtrove::presence_profile_link(true, true, std::nullopt, "b/"));
  EXPECT_FALSE(pixtrove::presence_profile_link(true, true, R"({"name":"x"})", "b/"));
}

namespace {

// The presence worker against the stand-in Discord client and the stand-in web
// service, with the app state of a running app.
class PresenceFlow : public pixtrove::testing::SessionTest {
 protected:
  // env is a member, so the private socket directories are in place before this runs and are
  // restored after TearDown.
  void SetUp() override {
    SessionTest::SetUp();
    set_settings(true, false);
  }
  void TearDown() override {
    set_settings(false, false);
    SessionTest::TearDown();
  }
  static void set_settings(bool enabled, bool bio) {
    app_state().current_settings.update([&](pixtrove::AppSettings& s) {
      s.general.discordRpcEnabled = enabled;
      s.general.discordRpcBioEnabled = bio;
    });
  }
  // Runs the worker on the calling thread, so an answered exchange is over on return. A clearing
  // waits for no answer, which is why tests read a null activity through activities_once.
  static void update() { pixtrove::run_presence_request(pixtrove::new_presence_request()); }
  static std::string client_id() { return std::to_string(*pixtrove::discord_client_id()); }
  static std::string profile_link(const std::string& encoded) { return PIXTROVE_PRESENCE_PROFILE_BASE + encoded; }

  DiscordEnv env;
};

}  // namespace

TEST_F(PresenceFlow, shows_the_activity_and_reuses_the_connection) {
  SKIP_WHEN_DISCORD_RUNS(env);
  auto server = env.start();
  update();
  update();
  ASSERT_EQ(server->handshakes(), 1u);
  EXPECT_EQ(server->frames()[0]["body"]["client_id"], client_id());
  const auto activities = server->activities();
  ASSERT_EQ(activities.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : activities[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"assets", "details", "details_url", "instance", "type"}));
  EXPECT_EQ(activities[0]["details_url"], PIXTROVE_PRESENCE_SITE_URL);
  EXPECT_EQ(activities[0]["assets"]["large_text"], PIXTROVE_PRESENCE_SITE_LABEL);

  // Switched off: one null activity, the connection released.
  set_settings(false, false);
  update();
  EXPECT_TRUE(server->activities_once(3).back().is_null());
  EXPECT_FALSE(pixtrove::presence_connection_client_id());
}

TEST_F(PresenceFlow, nothing_to_show_clears_the_connection) {
  SKIP_WHEN_DISCORD_RUNS(env);
  auto server = env.start();
  update();
  ASSERT_TRUE(pixtrove::presence_connection_client_id());
  // Twenty nines: a client id of the right form that does not fit, so none at all.
  ::setenv("PIXTROVE_DISCORD_RPC_CLIENT_ID", "99999999999999999999", 1);
  update();
  EXPECT_FALSE(pixtrove::presence_connection_client_id());
  EXPECT_TRUE(server->activities_once(2).back().is_null());
  // Still one handshake: the null activity went out over the connection that was already open.
  EXPECT_EQ(server->handshakes(), 1u);
  ::unsetenv("PIXTROVE_DISCORD_RPC_CLIENT_ID");

  // Discord gone: the stored connection is released, nothing else is tried.
  update();
  ASSERT_TRUE(pixtrove::presence_connection_client_id());
  server->stop();
  update();
  EXPECT_FALSE(pixtrove::presence_connection_client_id());
}

TEST_F(PresenceFlow, another_client_id_connects_afresh) {
  SKIP_WHEN_DISCORD_RUNS(env);
  auto server = env.start();
  update();
  ::setenv("PIXTROVE_DISCORD_RPC_CLIENT_ID", " 12345678901234567 ", 1);
  update();
  ::unsetenv("PIXTROVE_DISCORD_RPC_CLIENT_ID");
  // Waits for activity, null, activity; the result is dropped because the frames are regrouped by
  // connection below.
  server->activities_once(3);
  ASSERT_EQ(server->handshakes(), 2u);
  EXPECT_EQ(pixtrove::presence_connection_client_id(), "12345678901234567");
  // The first connection got a null activity and was closed; the second said hello anew.
  std::map<int, std::vector<std::string>> seen;
  for (const auto& f : server->frames()) {
    // The opcode is tested first because a handshake body has no "args" to look into.
    seen[f["conn"]].push_back(f["opcode"] == 0 ? "hello" : f["body"]["args"]["activity"].is_null() ? "null" : "activity");
  }
  std::vector<std::vector<std::string>> connections;  // probes send nothing and are not listed
  for (const auto& [conn, frames] : seen) connections.push_back(frames);
  EXPECT_EQ(connections, (std::vector<std::vector<std::string>>{{"hello", "activity", "null"}, {"hello", "activity"}}));
}

TEST_F(PresenceFlow, a_failed_update_clears_so_the_next_connects_again) {
  SKIP_WHEN_DISCORD_RUNS(env);
  {
    // The variable keeps the server process alive for this block; its destructor kills it before
    // the next one starts on the same socket path.
    [[maybe_unused]] auto refusing = env.start({"ready", "error"});
    update();
    EXPECT_FALSE(pixtrove::presence_connection_client_id());
  }
  auto server = env.start();
  update();
  // The second server writes a log of its own, so the refused handshake is not counted here.
  EXPECT_EQ(server->handshakes(), 1u);
  EXPECT_EQ(server->activities().size(), 1u);
}

TEST_F(PresenceFlow, profile_link_from_the_user_information) {
  SKIP_WHEN_DISCORD_RUNS(env);
  auto server = env.start();
  set_settings(true, true);
  auto& state = app_state();
  state.session_access_token.set("token");
  state.session_expires_at.set(pixtrove::session_now_ms() + 3'600'000);
  state.session_user_info.set(R"({"sub":"1","user":{"username":" J\u00f6rg K "}})");
  update();
  EXPECT_EQ(server->activities().back()["state_url"], profile_link("J%C3%B6rg%20K"));
  EXPECT_TRUE(service.requests("profile").empty());

  // A token about to expire counts as signed out: no link, no profile fetch.
  state.session_expires_at.set(pixtrove::session_now_ms() + 30'000);
  // The name is taken away as well, so the expiring token is what prevents a profile fetch.
  state.session_user_info.set(R"({"sub":"1"})");
  update();
  EXPECT_FALSE(server->activities().back().contains("state_url"));
  EXPECT_TRUE(service.requests("profile").empty());
}

TEST_F(PresenceFlow, a_missing_user_name_is_fetched_with_the_profile_and_stored) {
  SKIP_WHEN_DISCORD_RUNS(env);
  auto server = env.start();
  // Signing in starts a presence request by itself; with both settings off it sends no activity
  // that would upset the counts below.
  set_settings(false, false);
  ASSERT_TRUE(sign_in());
  // The sign-in's own presence request has nothing to do; let it end.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Drops the name that sign-in stored, so the update has to fetch it.
  app_state().session_user_info.set(R"({"sub":"1"})");
  service.clear_requests();
  set_settings(true, true);
  update();
  EXPECT_EQ(service.requests("profile").size(), 1u);
  EXPECT_EQ(server->activities().back()["state_url"], profile_link("tester"));
  // The fetched name must reach both the app state and the saved session.
  EXPECT_EQ(pixtrove::presence_bio_username_of(*app_state().session_user_info.get()), "tester");
  auto stored = pixtrove::load_session();
  ASSERT_TRUE(stored && *stored && (*stored)->user_info);
  EXPECT_EQ(pixtrove::presence_bio_username_of(*(*stored)->user_info), "tester");

  // The feature off but the link allowed: the profile is still fetched, then cleared.
  app_state().session_user_info.set(R"({"sub":"1"})");
  service.clear_requests();
  set_settings(false, true);
  update();
  EXPECT_EQ(service.requests("profile").size(), 1u);
  EXPECT_TRUE(server->activities_once(2).back().is_null());
}

// Workers run one at a time; one that finds a newer request queued behind it
// leaves the update to that one.
TEST_F(PresenceFlow, the_newest_request_wins) {
  SKIP_WHEN_DISCORD_RUNS(env);
  // No answers: every exchange holds the worker for the whole answer wait, which
  // leaves a busy machine ample time to queue the two requests behind it.
  env.set_waits(DiscordEnv::kAnswerWait, std::chrono::milliseconds(2000));
  // The handshake is answered, so the worker gets as far as sending its activity and then waits in
  // vain.
  auto server = env.start({"ready", "silence"});
  const auto first = pixtrove::new_presence_request();
  std::thread running([first] { pixtrove::run_presence_request(first); });
  // Polls for up to 10 s (2000 times 5 ms); the first activity in the log proves that the worker
  // is inside its answer wait.
  for (int i = 0; i < 2000 && server->activities().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(server->activities().size(), 1u);
  // Both numbers are drawn before either thread starts, so the older request is outdated whichever
  // thread gets its turn first.
  const auto older = pixtrove::new_presence_request();
  const auto newer = pixtrove::new_presence_request();
  std::thread queued_older([older] { pixtrove::run_presence_request(older); });
  std::thread queued_newer([newer] { pixtrove::run_presence_request(newer); });
  running.join();
  queued_older.join();
  queued_newer.join();
  // Three requests but two activities: the first was already under way, the older one gave up, and
  // the newer one sent its own.
  EXPECT_EQ(server->activities().size(), 2u);
}
