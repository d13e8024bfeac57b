/*
 * Checks the updater's decision rules: which of two version texts is newer, which feed answers
 * become a record or a release, how download progress is counted and when the update badge shows.
 * The tests call free functions with literal input, mostly from tables whose rows do not depend on
 * each other, so no server or application state is needed. Refused input shows up as an empty
 * optional, an empty field, a zero or false, depending on the function. Several tables hold pairs
 * of rows just either side of a limit, so changing a rule usually means changing both.
 */
#include <gtest/gtest.h>

#include "services/updates/update_rules.h"

namespace pixtrove {
namespace {

// When either text is not a semantic version, order is given up and any difference counts as
// newer. That is why "1.2.3" and "01.2.3" are each newer than the other. A blank candidate is the
// exception: it differs from "1.0.0" but is still not newer.
TEST(UpdateVersionOrder, FollowsSemanticPrecedenceAndFallsBackToTextDifference) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  // The long numbers need a comparison that does not go through a 64-bit integer:
  // 18446744073709551616 is 2^64, one more than such an integer holds, and would wrap to 0. The
  // "+5" row expects false because the build part is cut before comparing, which leaves two equal
  // texts.
  const Case cases[] = {
      {"1.2.4", "1.2.3", true},
      {"1.2.3", "1.2.3", false},
      {"1.2.2", "1.2.3", false},
      {"v1.2.3+5", "1.2.3", false},
      {"vv2.0.0", "1.0.0", true},
      {"V2.0.0", "1.0.0", true},  // an upper-case V stays: text rule, the texts differ
      {"1.2.4-beta.1", "1.2.3", true},
      {"1.2.4-beta.1", "1.2.4", false},
      {"1.2.4", "1.2.4-beta.1", true},
      {"1.0.0-alpha.10", "1.0.0-alpha.9", true},  // numeric identifiers compare as numbers
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", true},  // alphanumeric above numeric
      {"1.0.0-alpha.1", "1.0.0-alpha", true},       // a longer list ranks higher
      {"1.2", "1.2.0", true},                       // not semantic: texts differ
      {"", "1.0.0", false},
      {"  ", "1.0.0", false},
      {"01.2.3", "1.2.3", true},  // leading zero: not semantic, text rule
      {"1.2.3", "01.2.3", true},
      {"1.2.100000000000000000000000", "1.2.99999999999999999999999", true},  // beyond 64 bits
      {"1.2.99999999999999999999999", "1.2.100000000000000000000000", false},
      {"18446744073709551616.0.0", "18446744073709551615.0.0", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  }
}

// Blanks are trimmed again after the prefix and the build part are gone: "v 1.2.3 +x" loses the
// "v", then everything from the "+", and the blanks left on both sides of "1.2.3" go too.
TEST(UpdateVersionOrder, NormalisesLeadingLowerVAndBuildPart) {
  EXPECT_EQ(normalize_version_text("  vvv1.2.3+build.7 "), "1.2.3");
  EXPECT_EQ(normalize_version_text("V1.2.3"), "V1.2.3");
  EXPECT_EQ(normalize_version_text("v 1.2.3 +x"), "1.2.3");
}

// An unknown channel name falls back to "stable" and raises no error. Blanks are dropped only at
// the ends, so "b eta" does not turn into "beta".
TEST(UpdateChannel, OnlyBetaIgnoringCaseAndBlanksIsBeta) {
  for (const char* beta : {"beta", " BETA ", "Beta\t"}) EXPECT_EQ(normalize_update_channel(beta), "beta") << beta;
  for (const char* stable : {"", "stable", "betas", "b eta", "nightly"}) {
    EXPECT_EQ(normalize_update_channel(stable), "stable") << stable;
  }
}

TEST(UpdateFeedRecord, RefusesAnswersThatAreNoUsableRecord) {
  const std::string huge_version = "1." + std::string(200, '1') + ".0";
  // The notes alone are kMaxFeedBytes long, so the body as a whole is over the cap although it is
  // well-formed JSON.
  const std::string over_cap = R"({"version":"2.0.0","notes":")" + std::string(kMaxFeedBytes, 'x') + "\"}";
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  for (const std::string& body : {std::string("not json"), std::string("[]"), std::string(R"({"version":"  "})"),
                                  std::string(R"({"version":5})"), R"({"version":")" + huge_version + "\"}",
                                  over_cap, deep, std::string(R"({"version":"2.0.0\u0001"})"), std::string()}) {
    // Cuts the failure message short, as the oversized body would otherwise be printed whole.
    EXPECT_FALSE(parse_feed_record(body)) << body.substr(0, 80);
  }
}

TEST(UpdateFeedRecord, KeepsOnlyHttpsOrLoopbackPackageAddresses) {
  struct Case {
    const char* url;
    bool kept;
  };
  // Plain http depends on the exact host: "127.0.0.1.example.test" merely starts like a loopback
  // address and is dropped. Credentials in the address rule it out even over https.
  const Case cases[] = {
      {"https://updates.example.test/p.tar.gz", true},
      {"http://127.0.0.1:8080/p.tar.gz", true},
      {"http://localhost/p.tar.gz", true},
      {"http://[::1]:9/p.tar.gz", true},
      {"http://updates.example.test/p.tar.gz", false},
      {"http://127.0.0.1.example.test/p.tar.gz", false},
      {"file:///etc/passwd", false},
      {"ftp://127.0.0.1/p", false},
      {"https://user:pw@updates.example.test/p", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A refused address empties only the url field; the record itself must still parse, which the
    // assertion checks before the pointer is used.
    const auto record = parse_feed_record(std::string(R"({"version":"2.0.0","url":")") + c.url + "\"}");
    ASSERT_TRUE(record) << c.url;
    EXPECT_EQ(record->url.empty(), !c.kept) << c.url;
  }
}

// The expected values are those of the "linux-x86_64" entry, which replace the url and signature
// at the top level, while the "windows-x86_64" entry is passed over. In the notes the control
// characters U+0007 and U+009B vanish, but line feed and tab stay.
TEST(UpdateFeedRecord, ThePlatformEntryOverridesAndNotesAreSanitised) {
  const auto record = parse_feed_record(R"({
    "version": " 2.1.4 ", "notes": "line\u0007 one\nline\ttwo\u009b", "pub_date": "2026-12-01T00:00:00Z",
    "url": "https://example.test/other.tar.gz", "signature": "b3RoZXI=",
    "platforms": {"windows-x86_64": {"url": "https://example.test/w.msi", "signature": "dw=="},
                  "linux-x86_64": {"url": "https://example.test/l.tar.gz", "signature": "bA=="}}})");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->version, "2.1.4");
  EXPECT_EQ(record->notes, "line one\nline\ttwo");
  EXPECT_EQ(record->url, "https://example.test/l.tar.gz");
  EXPECT_EQ(record->signature, "bA==");
  EXPECT_EQ(record->pub_date, "2026-12-01T00:00:00Z");
}

TEST(UpdateManifest, ReadsVersionAndNotesOrBody) {
  struct Case {
    const char* body;
    bool found;
    const char* version;
    const char* notes;
  };
  // The first two rows differ in one point: notes that are present but null give an empty text,
  // and only a missing "notes" key lets "body" step in. The version is trimmed, the notes keep
  // their blanks.
  const Case cases[] = {
      {R"({"version":" 2.0.0 ","notes":null,"body":"from body"})", true, "2.0.0", ""},
      {R"({"version":"2.0.0","body":"from body"})", true, "2.0.0", "from body"},
      {R"({"version":"2.0.0","notes":"  keep  "})", true, "2.0.0", "  keep  "},
      {R"({"version":"2.0.0"})", true, "2.0.0", ""},
      {"", false, "", ""},
      {R"({"notes":"x"})", false, "", ""},
  };
  for (const auto& c : cases) {
    const auto release = parse_release_manifest(c.body);
    ASSERT_EQ(release.has_value(), c.found) << c.body;
    if (!release) continue;
    EXPECT_EQ(release->version, c.version);
    EXPECT_EQ(release->notes, c.notes);
  }
}

TEST(UpdateDownloadProgress, PercentFromBytesWithoutCapAndZeroWithoutLength) {
  std::uint64_t transferred = 0;
  std::vector<std::uint64_t> percents;
  // The running total is what gets measured, not the single chunk: 3000, 6000, 9000 and 10000 of
  // 10000 bytes give 30, 60, 90 and 100.
  for (std::uint64_t chunk : {3000, 3000, 3000, 1000}) {
    transferred += chunk;
    percents.push_back(download_progress(transferred, 10'000).percent);
  }
  EXPECT_EQ(percents, (std::vector<std::uint64_t>{30, 60, 90, 100}));
  // A total of 0 stands for an unknown length and must not be divided by.
  EXPECT_EQ(download_progress(5000, 0).percent, 0u);
  EXPECT_EQ(download_progress(15'000, 10'000).percent, 150u);
  EXPECT_EQ(download_progress(1, 200).percent, 1u);  // 0.5 rounds away from zero
}

TEST(UpdateDownloadProgress, ContentLengthIsADecimalNumberOrZero) {
  struct Case {
    const char* text;
    std::uint64_t value;
  };
  // Nothing is trimmed or read in part: " 12" and "12a" both give 0. The largest 64-bit value is
  // still accepted, while a longer number gives 0 instead of wrapping.
  const Case cases[] = {{"10000", 10000}, {"", 0}, {"12a", 0}, {"-5", 0}, {" 12", 0},
                        {"99999999999999999999999", 0}, {"18446744073709551615", 18446744073709551615ull}};
  for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.text), c.value) << c.text;
}

TEST(UpdateBadgeRule, NeedsANewerAvailableProbeOnAMatchingChannel) {
  struct Case {
    bool available;
    std::optional<std::string> latest;
    std::optional<std::string> probe_channel;
    const char* setting_channel;
    bool shown;
  };
  // A probe without a channel behaves like one made on "stable": shown under a "stable" setting,
  // hidden under "beta". The channel test is not symmetric, since a "beta" probe does show under
  // "stable".
  const Case cases[] = {
      {true, "2.2.0", "beta", "stable", true},
      {true, "2.2.0", "stable", "beta", false},
      {true, "2.2.0", std::nullopt, "stable", true},
      {true, "2.2.0", std::nullopt, "beta", false},
      {true, "2.1.3", "stable", "stable", false},  // the running version: installed since
      {true, std::nullopt, "stable", "stable", false},
      {true, "  ", "stable", "stable", false},
      {false, "2.2.0", "stable", "stable", false},
  };
  for (const auto& c : cases) {
    GeneralSettings general;
    general.updateChannel = c.setting_channel;
    general.lastUpdateProbe = LastUpdateProbe{c.available, c.latest, "2.1.3", c.probe_channel, std::nullopt};
    EXPECT_EQ(update_badge_rule(general, "2.1.3"), c.shown)
        << c.latest.value_or("null") << " on " << c.probe_channel.value_or("none") << " under " << c.setting_channel;
  }
  // Settings into which no probe was written show no badge.
  EXPECT_FALSE(update_badge_rule(GeneralSettings{}, "2.1.3"));
}

TEST(UpdateFeedOverride, AcceptsOnlyLoopbackHttpAddresses) {
  // The trailing slash is dropped from an accepted address. Being on loopback is not enough, as a
  // query or a user name in the address also leads to refusal.
  EXPECT_EQ(loopback_feed_url_override("http://127.0.0.1:4000/api/updates/"), "http://127.0.0.1:4000/api/updates");
  EXPECT_EQ(loopback_feed_url_override("https://localhost/feed"), "https://localhost/feed");
  for (const char* refused : {"https://updates.example.test/feed", "http://127.0.0.1/feed?x=1", "file:///tmp/feed",
                              "http://user@127.0.0.1/feed", ""}) {
    EXPECT_FALSE(loopback_feed_url_override(refused)) << refused;
  }
}

}  // namespace
}  // namespace pixtrove
