#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "update_test_support.h"

namespace pixtrove {
namespace {

using json = nlohmann::json;
using standin::ScriptedAnswer;

class UpdateCheckTest : public testing::UpdateServiceTest {
 protected:
  // Queues each body with status 200. The updater's answer goes first and the manifest's second.
  void feed_answers(std::initializer_list<std::string> bodies) {
    for (const auto& body : bodies) service.script("feed", ScriptedAnswer::reply(200, body));
  }
};

TEST_F(UpdateCheckTest, TheUpdatersOfferWinsOverTheManifestAndBothAreAsked) {
  struct Case {
    const char* plugin;
    const char* manifest;
    const char* latest;
    const char* notes;
  };
  // In the first case the updater's 2.1.4 wins although the manifest has 2.2.0. In the others the
  // updater has nothing usable, because its version equals the running 2.1.3, its body is not JSON
  // or its URL is plain http, so the manifest decides. The manifest's notes may also come from
  // `body`.
  const Case cases[] = {
      {R"({"version":"2.1.4","notes":"plug-in notes","url":"https://example.test/p.tar.gz"})", R"({"version":"2.2.0","notes":"manifest notes"})", "2.1.4",
       "plug-in notes"},
      {R"({"version":"2.1.3","notes":"same"})", R"({"version":"2.2.0","notes":"manifest notes"})", "2.2.0",
       "manifest notes"},
      {"not json", R"({"version":"2.2.0","body":"from body"})", "2.2.0", "from body"},
      // An offer without an https (or loopback) package is no offer of the updater.
      {R"({"version":"2.1.4","notes":"plug-in","url":"http://example.test/p"})", R"({"version":"2.2.0","notes":"m"})",
       "2.2.0", "m"},
  };
  for (const auto& c : cases) {
    // Without this the count of two requests below would include those of earlier cases.
    service.clear_requests();
    feed_answers({c.plugin, c.manifest});
    const json result = run_update_check({});
    EXPECT_EQ(result["kind"], "available") << result.dump();
    EXPECT_EQ(result["latestVersion"], c.latest);
    EXPECT_EQ(result["notes"], c.notes);
    EXPECT_EQ(result["currentVersion"], "2.1.3");
    EXPECT_EQ(result["channel"], "stable");
    EXPECT_EQ(service.requests("feed").size(), 2u);
    const auto info = app_state().update_state.get();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->version, c.latest);
    EXPECT_TRUE(info->available);
    EXPECT_TRUE(app_state().update_available_flag.get());
  }
  // One event for each of the four cases, even though the last three all end at 2.2.0: the event
  // follows each successful check, not only a change of version.
  EXPECT_EQ(payloads("updates-badge-state-changed").size(), 4u);
  EXPECT_TRUE(payloads("updates-startup-available").empty());  // notify off
}

TEST_F(UpdateCheckTest, NothingNewerIsUpToDateAndPersisted) {
  testing::TempDir dir;
  app_state().settings_path.set(dir.path() / "settings.json");
  // The flag starts out set, so the first case shows that a check with nothing newer clears it.
  app_state().update_available_flag.set(true);
  struct Case {
    const char* what;
    std::vector<ScriptedAnswer> answers;
  };
  // An older or equal version, a 204 and a 404 all count as nothing new. A failing updater request
  // does not fail the whole check when the manifest request gets a proper answer, here a 404.
  const Case cases[] = {
      {"older and same", {ScriptedAnswer::reply(200, R"({"version":"2.1.3"})"), ScriptedAnswer::reply(200, R"({"version":"2.0.0"})")}},
      {"no content and not found", {ScriptedAnswer::reply(204, ""), ScriptedAnswer::reply(404, "")}},
      {"plug-in fails, manifest has none", {ScriptedAnswer::reply(500, ""), ScriptedAnswer::reply(404, "")}},
  };
  for (const auto& c : cases) {
    for (const auto& a : c.answers) service.script("feed", a);
    const json result = run_update_check({.persist = true, .notify = true});
    // Comparing the whole object also rules out extra fields, such as a latest version or notes.
    EXPECT_EQ(result, (json{{"ok", true}, {"kind", "uptodate"}, {"currentVersion", "2.1.3"}, {"channel", "stable"}}))
        << c.what;
    EXPECT_FALSE(app_state().update_available_flag.get());
    const json stored = json::parse(testing::read_all(dir.path() / "settings.json"));
    const json& probe = stored["general"]["lastUpdateProbe"];
    EXPECT_EQ(probe["updateAvailable"], false);
    EXPECT_TRUE(probe["latestVersion"].is_null());
    EXPECT_EQ(probe["currentVersion"], "2.1.3");
    // The time is stored in UTC with a numeric offset, not with a Z.
    EXPECT_TRUE(probe["checkedAt"].get<std::string>().ends_with("+00:00"));
  }
  EXPECT_TRUE(notices.empty());
}

TEST_F(UpdateCheckTest, AnOfflineCheckFailsAndChangesNothing) {
  testing::TempDir dir;
  app_state().settings_path.set(dir.path() / "settings.json");
  app_state().update_available_flag.set(true);
  app_state().update_state.set(LatestUpdateInfo{"2.2.0", "n", true});
  for (const char* feed : {"http://127.0.0.1:1/api/updates", ""}) {
    if (*feed) {
      config.feed_url = feed;
      use_config();
    } else {
      service.script("feed", ScriptedAnswer::reply(503, ""));
      service.script("feed", ScriptedAnswer::reply(200, "<html>"));
      config.feed_url = service.base_url() + "/api/updates";
      use_config();
    }
    const json result = run_update_check({.persist = true, .notify = true});
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["code"], "check_failed");
    EXPECT_FALSE(result["detail"].get<std::string>().empty());
    // What an earlier check found stays in force: a failure says nothing about whether 2.2.0 is
    // still on offer. The probe is not stored either, even though persist is on.
    EXPECT_TRUE(app_state().update_available_flag.get());
    EXPECT_EQ(app_state().update_state.get()->version, "2.2.0");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json"));
  }
  EXPECT_TRUE(payloads("updates-badge-state-changed").empty());
}

TEST_F(UpdateCheckTest, AnAvailableResultIsPersistedForTheBadge) {
  testing::TempDir dir;
  app_state().settings_path.set(dir.path() / "settings.json");
  // The channel is trimmed and put in lower case before use, so this one is reported and stored as
  // `beta`.
  app_state().current_settings.update([](AppSettings& s) { s.general.updateChannel = " BETA "; });
  service.set_feed_record(R"({"version":"2.2.0","notes":"n"})");
  const json result = run_update_check({.persist = true});
  EXPECT_EQ(result["channel"], "beta");
  const json probe = json::parse(testing::read_all(dir.path() / "settings.json"))["general"]["lastUpdateProbe"];
  EXPECT_EQ(probe["updateAvailable"], true);
  EXPECT_EQ(probe["latestVersion"], "2.2.0");
  EXPECT_EQ(probe["channel"], "beta");
  // The badge depends on the stored version and the running one: 2.2.0 against 2.1.3 shows it,
  // 2.2.0 against 2.2.0 does not, and no new check is needed in between.
  EXPECT_TRUE(update_badge_visible());
  // Installed since: the same probe no longer shows the badge.
  config.running_version = "2.2.0";
  use_config();
  EXPECT_FALSE(update_badge_visible());
}

TEST_F(UpdateCheckTest, WithoutAProductIdNothingIsAskedChangedOrAnnounced) {
  // Blanks count as no ID, both in the built-in default and in the environment, so neither source
  // supplies one.
  config.default_product_id = " ";
  use_config();
  ::setenv("PIXTROVE_ANYSTACK_PRODUCT_ID", "   ", 1);
  const json result = run_update_check({.persist = true, .notify = true});
  ::unsetenv("PIXTROVE_ANYSTACK_PRODUCT_ID");
  EXPECT_EQ(result, (json{{"ok", false},
                          {"code", "missing_product_id"},
                          {"detail", "pixtrove.anystack.productId / PIXTROVE_ANYSTACK_PRODUCT_ID"}}));
  EXPECT_TRUE(service.requests("feed").empty());
  EXPECT_FALSE(app_state().update_state.get());
  EXPECT_TRUE(payloads("updates-badge-state-changed").empty());
}

TEST_F(UpdateCheckTest, TheManifestNamesTheEnvironmentsProductTheUpdaterTheBuiltOne) {
  ::setenv("PIXTROVE_ANYSTACK_PRODUCT_ID", " env-product ", 1);
  (void)run_update_check({});
  ::unsetenv("PIXTROVE_ANYSTACK_PRODUCT_ID");
  const auto requests = service.requests("feed");
  ASSERT_EQ(requests.size(), 2u);
  // The path ends in the product ID and the running version. The environment's ID, with its blanks
  // trimmed, appears in the second request only.
  EXPECT_EQ(requests[0].path, "/api/updates/product-1/2.1.3");
  EXPECT_EQ(requests[1].path, "/api/updates/env-product/2.1.3");
}

TEST_F(UpdateCheckTest, EachNewVersionIsAnnouncedOncePerProcess) {
  // The repeated 3.0.0 stays silent and 3.0.1 is new again, so three checks give two
  // announcements. Announced versions are remembered for the whole process, so a test that expects
  // an announcement needs a version that no other test has announced.
  for (const char* offered : {"3.0.0", "3.0.0", "3.0.1"}) {
    service.set_feed_record(std::string(R"({"version":")") + offered + "\"}");
    (void)run_update_check({.persist = false, .notify = true});
  }
  const auto announced = payloads("updates-startup-available");
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(json::parse(announced[0]), (json{{"latest", "3.0.0"}}));
  EXPECT_EQ(json::parse(announced[1]), (json{{"latest", "3.0.1"}}));
  ASSERT_EQ(notices.size(), 2u);
  // Title and text of a notice are recorded as one string with a bar between them.
  EXPECT_EQ(notices[0], "Update available|Version 3.0.0 is available. Open Settings → Updates to install.");
}

// A build that cannot install still tells its pages, never the desktop to install.
TEST_F(UpdateCheckTest, ABuildThatCannotInstallIsNotAskedToInstall) {
  config.can_install = [] { return false; };
  use_config();
  // No other test here announces 3.2.0. A version announced before would give no page event
  // either, and the count below would be 0.
  service.set_feed_record(R"({"version":"3.2.0"})");
  (void)run_update_check({.persist = false, .notify = true});
  EXPECT_EQ(payloads("updates-startup-available").size(), 1u);
  EXPECT_TRUE(notices.empty());
}

// Only a failure the feed answered is worth another try seconds later.
TEST_F(UpdateCheckTest, AFailureTellsWhetherTheFeedAnswered) {
  // A 503 still counts as an answer: the flag tells whether the feed was reached, not whether it
  // had a version to give.
  service.script("feed", ScriptedAnswer::reply(503, "", 0));
  EXPECT_TRUE(check_for_updates({}).feed_answered);
  config.feed_url = "http://127.0.0.1:9/api/updates";  // nothing listens on the discard port
  use_config();
  const UpdateCheckOutcome offline = check_for_updates({});
  // Reading with a default turns a missing code into a failed expectation instead of an exception.
  EXPECT_EQ(offline.result.value("code", ""), "check_failed");
  EXPECT_FALSE(offline.feed_answered);
}

}  // namespace
}  // namespace pixtrove
