/*
 * Checks the conversion between the settings record and its three JSON forms: the indented file
 * text, the compact reply text and the sorted value tree. Records go out through the writers and
 * come back through settings_from_value, and a large table feeds hand-written documents to that
 * reader to fix what it accepts, refuses or replaces. Two sample records serve the round trips:
 * the defaults and one filled with unusual values. The closing test covers the conversion between
 * enumeration values and their texts.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/app_settings.h"
#include "services/settings/settings_json.h"
#include "unit/temp_dir.h"

using nlohmann::json;
using namespace pixtrove;

namespace {

// The fixture folder comes from a macro that must be defined for this file as a string when it is
// built.
std::string read_fixture(const char* name) {
  return pixtrove::testing::read_all(std::string(PIXTROVE_TEST_FIXTURES) + "/settings/" + name);
}

// Reads a JSON text merged over nothing: the reader alone decides what is missing.
Result<AppSettings> read(const std::string& text) { return settings_from_value(json::parse(text)); }

// Holds values that a careless conversion would lose: negative positions, the largest port, the
// smallest 64-bit number, a zero quality, and a password with a quote, a backslash, a line break
// and a non-ASCII letter. Whoever adds a setting should give it a value here that differs from its
// default, or the round trip cannot notice that it was dropped.
AppSettings a_record_far_from_the_defaults() {
  AppSettings s;
  s.schemaVersion = 7;
  s.general.locale = "fr";
  s.general.mainWindowCloseAction = "quit";
  s.general.windowBounds = WindowBounds{-1280, -5, 800, 600};
  s.general.proxyMode = "manual";
  s.general.proxyHost = "proxy.local";
  s.general.proxyPort = 65535;
  s.general.proxyPassword = "p\"ä\\ss\n";
  // Mixes present and absent texts, so that a null has to come back as absent and not as an empty
  // text.
  s.general.lastUpdateProbe = LastUpdateProbe{true, "2.2.0", std::nullopt, "beta", std::nullopt};
  s.general.captureViewerMagnifierZoom = 3.0;
  // 0.1 has no exact binary form; it compares equal after reading only if enough digits were
  // written.
  s.general.captureViewerMagnifierZoomSpeed = 0.1;
  s.capture.imageExtension = "webp";
  s.capture.imageQuality = 0;
  s.capture.localLibraryMimeSubfilter = "image/x-unknown";
  s.shortcuts.recordVideo = "Alt+F9";
  s.video.recordDisplayId = -3;
  s.video.recordVideoFps = 60;
  s.video.audio.sampleRateHz = 44100;
  s.video.audio.codec = "opus";
  s.video.customSavePath = "/tmp/videos";
  s.videoEvidence.enabled = true;
  s.videoEvidence.recordDisplayId = std::numeric_limits<std::int64_t>::min();
  s.videoEvidence.saveLocationMode = "custom";
  s.videoEvidence.fileExistsAction = "append_number";
  return s;
}

}  // namespace

TEST(SettingsJson, default_record_file_text_matches_the_documented_file) {
  auto text = settings_to_file_text(app_settings_default());
  ASSERT_TRUE(text.ok());
  // The whole text is compared, so a change of key order, indentation or final line break fails as
  // much as a changed default. A deliberate change of a default needs the fixture changed with it.
  EXPECT_EQ(*text, read_fixture("default-settings.json"));
}

TEST(SettingsJson, compact_text_is_the_file_text_without_whitespace) {
  auto record = a_record_far_from_the_defaults();
  auto file = settings_to_file_text(record);
  ASSERT_TRUE(file.ok());
  // ordered_json keeps keys in the order of the file, and dump() without arguments adds no
  // whitespace. Equality therefore also shows that both texts list their keys in the same order;
  // the plain json type would sort them and hide a difference.
  EXPECT_EQ(settings_to_json_text(record), nlohmann::ordered_json::parse(*file).dump());
  // The record's password contains a line break, so this also shows that it is written as an
  // escape.
  EXPECT_EQ(settings_to_json_text(record).find('\n'), std::string::npos);
  EXPECT_EQ(settings_to_json_text(record).rfind(R"({"schemaVersion":7,"general":{"locale":"fr",)", 0), 0u);
}

TEST(SettingsJson, value_tree_lists_keys_in_byte_order) {
  // The plain json type keeps object keys sorted, so the record's own order is lost in the tree.
  auto text = settings_to_value(app_settings_default()).dump();
  EXPECT_LT(text.find("\"capture\""), text.find("\"general\""));
  EXPECT_LT(text.find("\"general\""), text.find("\"schemaVersion\""));
  // Position 1 is right after the opening brace: the reply text, unlike the tree, begins with
  // schemaVersion.
  EXPECT_EQ(settings_to_json_text(app_settings_default()).find("\"schemaVersion\""), 1u);
}

TEST(SettingsJson, every_form_reads_back_to_the_same_record) {
  for (const auto& record : {app_settings_default(), a_record_far_from_the_defaults()}) {
    // The tree goes straight back to the reader, while the two texts below are parsed first.
    auto from_tree = settings_from_value(settings_to_value(record));
    ASSERT_TRUE(from_tree.ok()) << from_tree.error().message();
    EXPECT_EQ(*from_tree, record);
    auto from_file = read(*settings_to_file_text(record));
    ASSERT_TRUE(from_file.ok());
    EXPECT_EQ(*from_file, record);
    auto from_reply = read(settings_to_json_text(record));
    ASSERT_TRUE(from_reply.ok());
    EXPECT_EQ(*from_reply, record);
  }
}

TEST(SettingsJson, floating_point_keys_are_written_in_floating_point_notation) {
  // Both inputs are whole numbers, one of them an integer in JSON. They must still be written as
  // 3.0 and 1.0, so that the notation follows the type of the field and not the value it was read
  // from.
  auto record = read(R"({"general":{"captureViewerMagnifierZoom":3,"captureViewerMagnifierZoomSpeed":1e0}})");
  ASSERT_TRUE(record.ok());
  auto text = settings_to_json_text(*record);
  EXPECT_NE(text.find(R"("captureViewerMagnifierZoom":3.0,)"), std::string::npos);
  EXPECT_NE(text.find(R"("captureViewerMagnifierZoomSpeed":1.0,)"), std::string::npos);
}

TEST(SettingsJson, absent_probe_texts_are_written_as_null) {
  auto record = read(R"({"general":{"lastUpdateProbe":{"updateAvailable":false}}})");
  ASSERT_TRUE(record.ok());
  // Absent texts keep their keys with null as the value; leaving the keys out would change the
  // form that readers of the reply see.
  EXPECT_NE(settings_to_json_text(*record).find(
                R"("lastUpdateProbe":{"updateAvailable":false,"latestVersion":null,"currentVersion":null,"channel":null,"checkedAt":null})"),
            std::string::npos);
}

// Each case: a document, then either the error it must give (a fragment) or a check
// of the record it must give.
TEST(SettingsJson, reading_rules_table) {
  using Check = std::function<void(const AppSettings&)>;
  // One row of the table. With an error text the document must be refused and check stays empty;
  // without one the check must be set, as it is called on the record.
  struct Case {
    const char* doc;
    const char* error;  // nullptr: must read
    Check check;
  };
  // A number's notation decides its type, so 8080.0 and 1e2 are refused for integer fields though
  // both are whole. Unknown keys are passed over at every depth tried here, even with a null
  // value. An enumeration may also be given as an object with the text as its key and null as its
  // value, so {"skip":null} reads as "skip".
  const Case cases[] = {
      {"{}", nullptr, [](auto& s) { EXPECT_EQ(s, app_settings_default()); }},
      {R"({"general":{}})", nullptr, [](auto& s) {
         // An empty section is filled with the defaults of its fields, just as a missing one is.
         EXPECT_TRUE(s.general.launchAtLogin);
         EXPECT_EQ(s.general.captureHistoryDeleteScope, "history_and_disk");
       }},
      {R"({"schemaVersion":7})", nullptr, [](auto& s) { EXPECT_EQ(s.schemaVersion, 7u); }},
      {R"({"x":[1],"general":{"nope":null,"windowBounds":{"x":1,"y":2,"width":3,"height":4,"z":0}},
          "video":{"audio":{"nope":1}}})",
       nullptr, [](auto& s) { EXPECT_EQ(s.general.windowBounds, (WindowBounds{1, 2, 3, 4})); }},
      // Integers: only JSON integers within the type.
      {R"({"general":{"proxyPort":8081}})", nullptr, [](auto& s) { EXPECT_EQ(s.general.proxyPort, 8081); }},
      {R"({"general":{"proxyPort":8080.0}})", "invalid type: floating point `8080.0`", nullptr},
      {R"({"general":{"proxyPort":70000}})", "invalid value: integer `70000`", nullptr},
      {R"({"general":{"backupRetentionFileCount":-1}})", "invalid value: integer `-1`", nullptr},
      {R"({"capture":{"imageQuality":92.0}})", "floating point", nullptr},
      {R"({"capture":{"imageQuality":"92"}})", R"(invalid type: string "92")", nullptr},
      {R"({"capture":{"imageQuality":1e2}})", "floating point", nullptr},
      {R"({"capture":{"imageQuality":0}})", nullptr, [](auto& s) { EXPECT_EQ(s.capture.imageQuality, 0u); }},
      {R"({"capture":{"imageQuality":150}})", nullptr, [](auto& s) { EXPECT_EQ(s.capture.imageQuality, 150u); }},
      {R"({"video":{"recordClipDurationAmount":4294967296}})", "invalid value", nullptr},
      {R"({"video":{"recordClipDurationAmount":0,"recordVideoBitrateKbps":1}})", nullptr,
       [](auto& s) {
         // The reader checks the range of the type, not whether a value makes sense: 0 and 1 pass
         // here, as a quality of 150 does above. 4294967296 is 2 to the power of 32, one more than
         // an unsigned 32-bit field can hold, and is refused.
         EXPECT_EQ(s.video.recordClipDurationAmount, 0u);
         EXPECT_EQ(s.video.recordVideoBitrateKbps, 1u);
       }},
      // Floating-point keys take any number.
      {R"({"general":{"captureViewerMagnifierZoom":3}})", nullptr,
       [](auto& s) { EXPECT_EQ(s.general.captureViewerMagnifierZoom, 3.0); }},
      {R"({"general":{"captureViewerMagnifierZoom":"3"}})", "expected a number", nullptr},
      // Nulls stand for nothing except where a value may be absent.
      {R"({"general":{"locale":null}})", "invalid type: null, expected a string", nullptr},
      {R"({"general":{"showTrayIcon":null}})", "invalid type: null, expected a boolean", nullptr},
      {R"({"general":null})", "invalid type: null, expected struct GeneralSettings", nullptr},
      {R"({"capture":null})", "expected struct CaptureSettings", nullptr},
      {R"({"video":[]})", "invalid type: sequence, expected struct VideoSettings", nullptr},
      {R"({"videoEvidence":5})", "expected struct VideoEvidenceSettings", nullptr},
      {R"({"video":{"audio":"aac"}})", "expected struct VideoAudioSettings", nullptr},
      {R"({"shortcuts":{"selectRegionLabel":null}})", "expected a string", nullptr},
      {"[]", "expected struct AppSettings", nullptr},
      {"7", "expected struct AppSettings", nullptr},
      {R"({"general":{"windowBounds":null,"lastUpdateProbe":null}})", nullptr,
       [](auto& s) { EXPECT_FALSE(s.general.windowBounds || s.general.lastUpdateProbe); }},
      // Sub-records without defaults.
      {R"({"general":{"windowBounds":{"x":1}}})", "missing field `y`", nullptr},
      {R"({"general":{"windowBounds":{"x":-5,"y":-7,"width":1,"height":1}}})", nullptr,
       [](auto& s) { EXPECT_EQ(s.general.windowBounds->x, -5); }},
      {R"({"general":{"windowBounds":{"x":0,"y":0,"width":-1,"height":1}}})", "integer `-1`", nullptr},
      {R"({"general":{"windowBounds":"none"}})", "expected struct WindowBounds or null", nullptr},
      {R"({"general":{"lastUpdateProbe":{"latestVersion":"1.0"}}})", "missing field `updateAvailable`", nullptr},
      {R"({"general":{"lastUpdateProbe":{"updateAvailable":true,"channel":null,"checkedAt":"t"}}})", nullptr,
       [](auto& s) {
         // A text that is null and one whose key is missing both read as absent; only
         // updateAvailable is required.
         EXPECT_EQ(s.general.lastUpdateProbe,
                   (LastUpdateProbe{true, std::nullopt, std::nullopt, std::nullopt, "t"}));
       }},
      // Enumerations: exact texts, listed on refusal.
      {R"({"general":{"mainWindowCloseAction":"Quit"}})",
       "unknown variant `Quit`, expected one of `hide_to_tray`, `quit`", nullptr},
      {R"({"general":{"proxyMode":"system"}})", "unknown variant `system`", nullptr},
      {R"({"capture":{"imageExtension":"jpeg"}})", "expected one of `png`, `jpg`, `webp`", nullptr},
      {R"({"video":{"recordVideoContainer":"MP4"}})", "unknown variant `MP4`", nullptr},
      {R"({"video":{"recordVideoCodec":1}})", "invalid type: integer `1`", nullptr},
      {R"({"capture":{"fileExistsAction":{"skip":null}}})", nullptr,
       [](auto& s) { EXPECT_EQ(s.capture.fileExistsAction, "skip"); }},
      {R"({"video":{"saveLocationMode":"pictures"}})", nullptr,
       [](auto& s) { EXPECT_EQ(s.video.saveLocationMode, "pictures"); }},
      // The lenient readers.
      {R"({"video":{"recordVideoFps":25},"videoEvidence":{"recordVideoFps":60}})", nullptr,
       [](auto& s) {
         // An unlisted rate is replaced, not refused: 25 becomes 30, while 60 is listed and stays.
         // The next row checks 0 and 120 through one sum, 30 + 30. The leniency covers the value
         // alone, so a string, a floating-point number or a negative one is still an error.
         EXPECT_EQ(s.video.recordVideoFps, 30u);
         EXPECT_EQ(s.videoEvidence.recordVideoFps, 60u);
       }},
      {R"({"video":{"recordVideoFps":0},"videoEvidence":{"recordVideoFps":120}})", nullptr,
       [](auto& s) { EXPECT_EQ(s.video.recordVideoFps + s.videoEvidence.recordVideoFps, 60u); }},
      {R"({"video":{"recordVideoFps":"30"}})", "string", nullptr},
      {R"({"video":{"recordVideoFps":30.0}})", "floating point", nullptr},
      {R"({"video":{"recordVideoFps":-24}})", "integer `-24`", nullptr},
      {R"({"video":{"audio":{"sampleRateHz":22050}},"videoEvidence":{"audio":{"sampleRateHz":44100}}})", nullptr,
       [](auto& s) {
         // The same rule for sample rates: 22050 is not listed and becomes 48000, 44100 is kept.
         EXPECT_EQ(s.video.audio.sampleRateHz, 48000u);
         EXPECT_EQ(s.videoEvidence.audio.sampleRateHz, 44100u);
       }},
      {R"({"video":{"audio":{"sampleRateHz":96000.5}}})", "floating point", nullptr},
      // Display ids: signed 64-bit or null, nothing else.
      {R"({"video":{"recordDisplayId":-3}})", nullptr, [](auto& s) { EXPECT_EQ(s.video.recordDisplayId, -3); }},
      {R"({"video":{"recordDisplayId":9223372036854775807}})", nullptr,
       [](auto& s) { EXPECT_EQ(s.video.recordDisplayId, std::numeric_limits<std::int64_t>::max()); }},
      {R"({"video":{"recordDisplayId":9223372036854775808}})", "invalid value", nullptr},
      {R"({"video":{"recordDisplayId":"2"}})", "string", nullptr},
      {R"({"video":{"recordDisplayId":true}})", "boolean", nullptr},
      // Section defaults come from the section's own column.
      {R"({"videoEvidence":{},"video":{}})", nullptr, [](auto& s) {
         // The two video sections have the same kind of fields but separate defaults, so an empty
         // section must be filled from its own.
         EXPECT_EQ(s.videoEvidence, video_evidence_settings_default());
         // Written out as a literal, because the comparison above would still pass if the default
         // itself changed.
         EXPECT_EQ(s.videoEvidence.recordVideoResolutionPreset, "720p");
         EXPECT_EQ(s.video, video_settings_default());
       }},
      {R"({"shortcuts":{"captureMonitor":""}})", nullptr, [](auto& s) {
         // A missing shortcut gets its default, but an empty text is a value that was given and
         // must not be replaced by one.
         EXPECT_EQ(s.shortcuts.selectRegion, "CmdOrCtrl+Shift+R");
         EXPECT_EQ(s.shortcuts.captureMonitor, "");
       }},
      {R"({"video":{"audio":{"codec":"opus"}}})", nullptr, [](auto& s) {
         // Starts from the defaults and changes one field, so every other audio field is checked
         // too.
         auto expected = video_audio_settings_default();
         expected.codec = "opus";
         EXPECT_EQ(s.video.audio, expected);
       }},
      {R"({"video":{"customSavePath":"/v"}})", nullptr, [](auto& s) {
         // A path given for one section must not show up in the other.
         EXPECT_EQ(s.video.customSavePath, "/v");
         EXPECT_EQ(s.videoEvidence.customSavePath, "");
       }},
      // Of several faults the one under the smallest key is reported.
      {R"({"general":{"proxyPort":1.5,"locale":null}})", "expected a string", nullptr},
      {R"({"video":{"recordVideoFps":"x"},"capture":{"imageExtension":"gif"}})", "unknown variant `gif`", nullptr},
  };
  // In the last two rows the fault under the larger key stands first in the document, yet the
  // other one is reported: "locale" comes before "proxyPort", and "capture" before "video".
  // Parsing into the sorted json type has already dropped the order of the text by the time the
  // reader sees it.
  for (const auto& c : cases) {
    // Adds the document to each failure message of this round, including those raised inside a
    // check, which could not otherwise be told apart.
    SCOPED_TRACE(c.doc);
    auto result = read(c.doc);
    if (c.error) {
      // A failed ASSERT leaves the whole test, so the rows after it do not run; a failed EXPECT
      // lets them go on.
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().kind(), AppError::Kind::Json);
      // Looks for a fragment, so the table need not repeat the full wording of each message.
      EXPECT_NE(result.error().detail().find(c.error), std::string::npos) << result.error().detail();
    } else {
      ASSERT_TRUE(result.ok()) << result.error().message();
      c.check(*result);
    }
  }
}

TEST(SettingsJson, lenient_values_are_written_back_in_their_listed_form) {
  auto record = read(R"({"video":{"recordVideoFps":25,"audio":{"sampleRateHz":22050}}})");
  ASSERT_TRUE(record.ok());
  // The replacement is what gets stored in the record, so writing it out loses the original 25 and
  // 22050 for good.
  auto text = settings_to_json_text(*record);
  EXPECT_NE(text.find(R"("recordVideoFps":30,)"), std::string::npos);
  EXPECT_NE(text.find(R"("sampleRateHz":48000,)"), std::string::npos);
}

TEST(SettingsJson, unknown_keys_are_not_written_back) {
  // Places an unknown key at three depths: the top level, a section and the audio record inside a
  // section.
  auto record = read(R"({"extra":1,"general":{"extra":2},"video":{"extra":3,"audio":{"extra":4}}})");
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(settings_to_json_text(*record).find("extra"), std::string::npos);
}

TEST(SettingsJson, texts_are_escaped_and_kept_as_utf8) {
  AppSettings record;
  // The text mixes what must be escaped (backslashes, quotes, a tab, the control byte 01) with the
  // UTF-8 bytes of two non-ASCII characters.
  record.capture.customSavePath = "C:\\Bilder \"neu\"\t\x01 \xc3\xa4\xe2\x82\xac";
  auto text = settings_to_json_text(record);
  EXPECT_NE(text.find(R"("customSavePath":"C:\\Bilder \"neu\"\t\u0001 ä€")"), std::string::npos);
}

TEST(SettingsJson, invalid_utf8_fails_the_file_form_but_not_the_reply) {
  AppSettings record;
  // The byte FF cannot occur anywhere in valid UTF-8.
  record.general.proxyHost = "bad\xff";
  auto file = settings_to_file_text(record);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().kind(), AppError::Kind::Json);
  // The reply has no way to fail, so it puts U+FFFD, the bytes EF BF BD, in place of the bad byte.
  EXPECT_NE(settings_to_json_text(record).find("bad\xef\xbf\xbd"), std::string::npos);
}

TEST(SettingsEnums, text_and_value_agree_both_ways) {
  // A value added to the enumeration has to be added to this list by hand, or its text goes
  // unchecked.
  for (auto action : {FileExistsAction::Ask, FileExistsAction::Overwrite, FileExistsAction::AppendNumber,
                      FileExistsAction::Skip}) {
    EXPECT_EQ(*file_exists_action_from_str(to_string(action)), action);
  }
  // The round trip would also pass if both directions shared a misspelling, so one text is fixed
  // literally.
  EXPECT_EQ(to_string(FileExistsAction::AppendNumber), "append_number");
  EXPECT_EQ(*save_location_mode_from_str("custom"), SaveLocationMode::Custom);
  // Only the exact text counts: "Skip" is refused although "skip" is listed, and the message names
  // the choices in their order.
  auto refused = file_exists_action_from_str("Skip");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().detail(),
            "unknown variant `Skip`, expected one of `ask`, `overwrite`, `append_number`, `skip`");
}
