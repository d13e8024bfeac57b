/*
 * Exercises opening, migrating, saving and concurrently changing the settings file, with real
 * files under a temporary directory. The fixture redirects the environment variables from which
 * the legacy locations are derived, so the tests plant legacy files there without touching the
 * user's own. Most tests write a file or save a record, open it again and compare both the loaded
 * settings and the bytes on disk. Saving a password also brings in a key file beside the settings,
 * which has to survive later saves. The closing tests cover parallel writers, hostile files and
 * the size limit shared by reader and writer.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <functional>
#include <thread>

#include "core/base64.h"
#include "core/logging.h"
#include "core/user_key.h"
#include "services/settings/settings_json.h"
#include "services/settings/settings_store.h"
#include "unit/services/settings/settings_test_support.h"
#include "state/app_state.h"

using namespace pixtrove;
using namespace settings_test;

namespace {

// Members are built in declaration order and destroyed in reverse: dir has to come first because
// data and path derive from it, and env restores the old variables before the directory goes. The
// data folder is not created here, which lets tests check who creates it.
class SettingsStore : public ::testing::Test {
 protected:
  SettingsStore() {
    env.set("XDG_CONFIG_HOME", (dir.path() / "roaming").string());
    env.set("HOME", (dir.path() / "home").string());
    env.set("PROGRAMDATA", (dir.path() / "programdata").string());
  }

  // Counts from 1 in the order of the candidate list, so legacy(2) is element 1, the file under
  // roaming/pixtrove.app. at() throws when the list is shorter than expected.
  fs::path legacy(int folder) const { return legacy_settings_candidates().at(folder - 1); }

  TempDir dir;
  ScopedEnv env;
  fs::path data = dir.path() / "data";
  fs::path path = data / "settings.json";
};

// Log records of the block, at every level.
template <typename Fn>
std::string logged_by(Fn&& fn) {
  // Trace level lets records of every level through, so a test can also prove that something was
  // not logged. The level goes back to info afterwards because the logger is shared by the whole
  // process.
  log::init("trace", "never");
  ::testing::internal::CaptureStderr();
  fn();
  auto text = ::testing::internal::GetCapturedStderr();
  log::init("info", "never");
  return text;
}

}  // namespace

TEST_F(SettingsStore, legacy_candidates_follow_the_configured_folders) {
  auto roaming = dir.path() / "roaming";
  auto program_data = dir.path() / "programdata";
  EXPECT_EQ(legacy_settings_candidates(),
            (std::vector<fs::path>{roaming / "pixtrove/pixtrove-settings.json",
                                   roaming / "pixtrove.app/pixtrove-settings.json",
                                   program_data / "pixtrove/pixtrove-settings.json",
                                   program_data / "pixtrove-client/pixtrove-settings.json"}));
  // Without XDG_CONFIG_HOME the first two candidates move to .config under HOME. The relative
  // PROGRAMDATA is ignored rather than resolved against the working directory, so four candidates
  // become two.
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("PROGRAMDATA", "relative/folder");
  EXPECT_EQ(legacy_settings_candidates(),
            (std::vector<fs::path>{dir.path() / "home/.config/pixtrove/pixtrove-settings.json",
                                   dir.path() / "home/.config/pixtrove.app/pixtrove-settings.json"}));
  env.set("HOME", std::nullopt);
  env.set("PROGRAMDATA", std::nullopt);
  EXPECT_TRUE(legacy_settings_candidates().empty());
}

TEST_F(SettingsStore, without_any_file_the_defaults_are_used_and_nothing_is_written) {
  auto opened = open_settings_store_blocking(path);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, app_settings_default());
  // Not even the parent folder may appear just because the settings were opened.
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(SettingsStore, the_first_save_creates_private_folders_and_a_private_file) {
  ASSERT_TRUE(save_settings(path, app_settings_default()).ok());
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_file(path), *settings_to_file_text(app_settings_default()));
  // One entry in the folder means that no temporary file stayed behind and that no key file was
  // made for settings without a password.
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);
}

TEST_F(SettingsStore, loading_reads_over_the_defaults_and_reports_faults) {
  struct Case {
    std::string text;
    // Compared as a prefix of the message, so a case can leave out the tail of a long parser text.
    const char* error;  // nullptr: must load
    std::function<void(const AppSettings&)> check;
  };
  const Case cases[] = {
      {"{}", nullptr, [](auto& s) { EXPECT_EQ(s, app_settings_default()); }},
      {R"({"general":{"locale":"de"},"capture":{"imageQuality":0}})", nullptr,
       [](auto& s) {
         EXPECT_EQ(s.general.locale, "de");
         EXPECT_EQ(s.general.showTrayIcon, true);
         EXPECT_EQ(s.capture.imageQuality, 1u);
       }},
      {R"({"capture":{"imageQuality":250}})", nullptr, [](auto& s) { EXPECT_EQ(s.capture.imageQuality, 100u); }},
      {R"({"capture":{"imageQuality":100}})", nullptr, [](auto& s) { EXPECT_EQ(s.capture.imageQuality, 100u); }},
      {R"({"general":{"windowBounds":null}})", nullptr, [](auto& s) { EXPECT_FALSE(s.general.windowBounds); }},
      {R"({"general":{"locale":"a","locale":"b"}})", nullptr, [](auto& s) { EXPECT_EQ(s.general.locale, "b"); }},
      {R"({"general":null})", "JSON error: invalid type: null, expected struct GeneralSettings", nullptr},
      {R"({"video":{"recordVideoContainer":"avi"}})", "JSON error: unknown variant `avi`", nullptr},
      {"", "JSON error: parse error at line 1, column 1", nullptr},
      {"[1]", "JSON error: invalid type: sequence", nullptr},
      {"42", "JSON error: invalid type: integer `42`", nullptr},
      {"{\"general\": {\n  \"locale\": \"x\",,\n}}", "JSON error: parse error at line 2, column 17", nullptr},
      {"{\"general\":{\"locale\":\"\xff\"}}", "IO error: stream did not contain valid UTF-8", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(path, c.text);
    auto opened = open_settings_store(path);
    if (c.error) {
      ASSERT_FALSE(opened.ok());
      // rfind with position 0 can match at the very start and nowhere else, which makes this a
      // starts-with check.
      EXPECT_EQ(opened.error().message().rfind(c.error, 0), 0u) << opened.error().message();
    } else {
      ASSERT_TRUE(opened.ok()) << opened.error().message();
      c.check(*opened);
    }
    EXPECT_EQ(read_file(path), c.text);  // opening never writes an existing file
  }
}

// Unknown keys are dropped because a save writes the record out anew instead of patching the old
// text. The clamped value is what gets saved: 0 in the file becomes 1.
TEST_F(SettingsStore, unknown_keys_load_and_are_gone_after_the_next_save) {
  write_file(path, R"({"legacyFlag":true,"general":{"old":1},"capture":{"imageQuality":0}})");
  auto loaded = load_settings_file(path);
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(save_settings(path, *loaded).ok());
  auto text = read_file(path);
  EXPECT_EQ(text.find("legacyFlag"), std::string::npos);
  EXPECT_EQ(text.find("\"old\""), std::string::npos);
  EXPECT_NE(text.find("\"imageQuality\": 1,"), std::string::npos);
}

TEST_F(SettingsStore, an_unreadable_file_is_an_io_error) {
  fs::create_directories(path);  // a folder where the file should be
  auto opened = open_settings_store(path);
  ASSERT_FALSE(opened.ok());
  // The kind is checked and not the text, since a folder in the file's place counts as a read
  // failure and not as bad JSON.
  EXPECT_EQ(opened.error().kind(), AppError::Kind::Io);
}

// Each case: the capture section and a recording save block as found in the file,
// and the block as it must load.
TEST_F(SettingsStore, recording_save_blocks_take_over_the_capture_folder_when_they_have_none) {
  // A block whose mode is not "custom" and whose folder is blank takes over the capture section's
  // location, provided that section is "custom" with a folder that is not blank. If the capture
  // section has none to offer, the block ends up as "videos" with an empty folder, even when it
  // said "pictures". A block with its own folder, or one already set to "custom", stays as it is.
  struct Case {
    const char* capture;
    const char* block;
    const char* mode;
    const char* folder;
  };
  // The spaces around the folder must survive the takeover, because blankness is tested but the
  // value is not trimmed. The date settings differ from the defaults so that their takeover can be
  // seen. Unicode spaces such as U+3000 and U+2003 count as blank in the cases below.
  const char* custom_capture =
      R"({"saveLocationMode":"custom","customSavePath":" /shots ","useDateSubfolder":false,"subfolderPattern":"%y"})";
  const Case cases[] = {
      {custom_capture, R"({"saveLocationMode":"pictures","customSavePath":""})", "custom", " /shots "},
      {custom_capture, R"({"saveLocationMode":"pictures","customSavePath":"\u3000\t"})", "custom", " /shots "},
      {custom_capture, R"({"saveLocationMode":"videos"})", "custom", " /shots "},
      {custom_capture, R"({"saveLocationMode":"videos","customSavePath":"/own"})", "videos", "/own"},
      {custom_capture, R"({"saveLocationMode":"pictures","customSavePath":"/own"})", "pictures", "/own"},
      {custom_capture, R"({"saveLocationMode":"custom","customSavePath":""})", "custom", ""},
      {R"({"saveLocationMode":"pictures","customSavePath":"/shots"})",
       R"({"saveLocationMode":"pictures","customSavePath":""})", "videos", ""},
      {R"({"saveLocationMode":"custom","customSavePath":"\u2003"})", R"({"saveLocationMode":"videos"})", "videos",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.capture) + " / " + c.block);
    auto block = nlohmann::json::parse(c.block);
    // These two fields are not part of the location and have to keep the block's own values in
    // every case.
    block["fileNamePattern"] = "clip";
    block["fileExistsAction"] = "skip";
    nlohmann::json file = {{"capture", nlohmann::json::parse(c.capture)}, {"video", block}};
    write_file(path, file.dump());
    auto loaded = load_settings_file(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    const auto& video = loaded->video;
    EXPECT_EQ(video.saveLocationMode, c.mode);
    EXPECT_EQ(video.customSavePath, c.folder);
    EXPECT_EQ(video.fileNamePattern, "clip");
    EXPECT_EQ(video.fileExistsAction, "skip");
    // Tells a takeover from a block that was "custom" from the start. The search text includes the
    // closing quote, so the key "customSavePath" does not match it. In the first case the block
    // says "pictures" and the result is "custom", hence a takeover; in the sixth the block itself
    // holds "custom", hence none.
    bool took_over = std::string(c.block).find("\"custom\"") == std::string::npos &&
                     std::string(c.mode) == "custom";
    // The capture section has false and "%y" here, while a block without a takeover keeps the
    // defaults, true and "%y-%mo-%d".
    EXPECT_EQ(video.useDateSubfolder, !took_over);
    EXPECT_EQ(video.subfolderPattern, took_over ? "%y" : "%y-%mo-%d");
    // The file has no videoEvidence section at all, so this shows that the rule also reaches a
    // block filled purely from defaults.
    EXPECT_EQ(loaded->videoEvidence.saveLocationMode,
              std::string(c.capture) == custom_capture ? "custom" : "videos");
  }
}

TEST_F(SettingsStore, migration_takes_the_first_legacy_file_and_leaves_it_in_place) {
  const std::string second = R"({"general":{"locale":"second"},"capture":{"imageQuality":0}})";
  const std::string fourth = R"({"general":{"locale":"fourth"}})";
  write_file(legacy(2), second);
  write_file(legacy(4), fourth);
  // Starts as an error, so the checks below cannot pass on a value that the lambda did not assign.
  Result<AppSettings> opened = AppError::other("not run");
  auto log = logged_by([&] { opened = open_settings_store_blocking(path); });
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened->general.locale, "second");
  EXPECT_EQ(opened->capture.imageQuality, 1u);
  // The migrated file is written from the loaded record and not copied from the legacy bytes, so
  // it already holds quality 1 where the old file had 0.
  EXPECT_EQ(read_file(path), *settings_to_file_text(*opened));
  EXPECT_NE(log.find("Migrating settings from legacy location: " + legacy(2).string()), std::string::npos);
  EXPECT_NE(log.find("pixtrove_client_lib::services::settings_store"), std::string::npos);
  // Migration copies and does not move: the file it used and the later candidate it passed over
  // both keep their bytes.
  EXPECT_EQ(read_file(legacy(2)), second);
  EXPECT_EQ(read_file(legacy(4)), fourth);

  // From now on settings.json is what counts, and nothing more is migrated.
  write_file(legacy(1), R"({"general":{"locale":"first"}})");
  // legacy(1) comes before the file migrated earlier and would win a new migration. An existing
  // settings.json keeps the candidates from being used.
  log = logged_by([&] { opened = open_settings_store(path); });
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->general.locale, "second");
  EXPECT_EQ(log.find("Migrating"), std::string::npos);
}

// A port given as a string is a type error. Opening reports it instead of falling back to the
// defaults, and creates no settings.json that would hide the legacy file at the next start.
TEST_F(SettingsStore, a_legacy_file_that_fails_to_load_stops_the_opening) {
  write_file(legacy(3), R"({"general":{"proxyPort":"8080"}})");
  auto opened = open_settings_store(path);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), AppError::Kind::Json);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(SettingsStore, a_read_only_file_is_not_replaced) {
  ASSERT_TRUE(save_settings(path, app_settings_default()).ok());
  // The folder stays writable, and renaming a new file over this one needs no more than that. The
  // refusal therefore has to come from looking at the permissions of the file itself.
  fs::permissions(path, fs::perms::owner_read);
  auto changed = app_settings_default();
  changed.general.locale = "fr";
  auto saved = save_settings(path, changed);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message(), "IO error: Permission denied");
  EXPECT_EQ(read_file(path), *settings_to_file_text(app_settings_default()));
}

TEST_F(SettingsStore, the_proxy_password_is_stored_protected_and_read_back_in_clear) {
  auto settings = app_settings_default();
  settings.general.proxyUsername = "alice";
  // The non-ASCII letter checks that the password comes back byte for byte. The searches below use
  // the plain ASCII part, which would show up unescaped in a log or in JSON.
  settings.general.proxyPassword = "s3cr3t-pässword";
  // Saving and loading both run under the capture, so neither may print the password. A failing
  // ASSERT leaves just this lambda; the test body goes on.
  std::string log = logged_by([&] {
    ASSERT_TRUE(save_settings(path, settings).ok());
    auto loaded = open_settings_store(path);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(*loaded, settings);
  });
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos);

  auto text = read_file(path);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  // Taken from the parsed JSON, so that the stored value itself is examined without its quotes and
  // escapes.
  auto stored = nlohmann::json::parse(text)["general"]["proxyPassword"].get<std::string>();
  EXPECT_TRUE(base64_decode(stored).has_value()) << stored;
  EXPECT_EQ(mode_of(user_key_path(data)), 0600u);

  // A second save protects afresh; the key stays the one made the first time.
  auto key = read_file(user_key_path(data));
  ASSERT_TRUE(save_settings(path, settings).ok());
  EXPECT_EQ(read_file(user_key_path(data)), key);
  // The same password under the same key still gives a different stored text, since protection
  // adds fresh randomness at every save.
  EXPECT_NE(nlohmann::json::parse(read_file(path))["general"]["proxyPassword"], stored);
}

// A stored text that cannot be opened is used unchanged as the password. This keeps passwords from
// older files working, and it also means that a secret protected with another key comes back as
// its stored text and not as "elsewhere".
TEST_F(SettingsStore, passwords_that_the_key_cannot_open_are_taken_as_clear_text) {
  auto other_key = load_or_create_user_key(dir.path() / "other.key");
  ASSERT_TRUE(other_key.ok());
  const std::string stored_texts[] = {
      "plain-old",                              // clear text from an older file
      "aGVsbG8=",                               // Base64, but no protected secret
      *protect_secret(*other_key, "elsewhere"),  // protected with another key
  };
  for (const auto& stored : stored_texts) {
    SCOPED_TRACE(stored);
    // Starting from an empty folder gives every round its own new key, which must exist before
    // loading so that the text is really tried against a key.
    fs::remove_all(data);
    fs::create_directories(data);
    ASSERT_TRUE(load_or_create_user_key(user_key_path(data)).ok());
    write_file(path, nlohmann::json{{"general", {{"proxyPassword", stored}}}}.dump());
    auto loaded = load_settings_file(path);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->general.proxyPassword, stored);

    // The next save stores it protected.
    ASSERT_TRUE(save_settings(path, *loaded).ok());
    // Once saved, the same text is protected under this folder's key, so it no longer appears in
    // the file but still loads as the same password.
    EXPECT_EQ(read_file(path).find(stored), std::string::npos);
    EXPECT_EQ(load_settings_file(path)->general.proxyPassword, stored);
  }
}

// Making a new key in place of the damaged one would leave secrets stored under the old key beyond
// recovery. The save therefore stops before it writes settings.json, and the key file keeps its
// bytes.
TEST_F(SettingsStore, a_damaged_key_file_fails_the_save_and_is_never_replaced) {
  write_file(user_key_path(data), "short");
  auto settings = app_settings_default();
  settings.general.proxyPassword = "secret";
  auto saved = save_settings(path, settings);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().kind(), AppError::Kind::Io);
  EXPECT_EQ(read_file(user_key_path(data)), "short");
  EXPECT_FALSE(fs::exists(path));
  // Without a password nothing needs the key.
  EXPECT_TRUE(save_settings(path, app_settings_default()).ok());
}

TEST_F(SettingsStore, writers_take_turns_and_the_file_ends_with_the_last_record) {
  // A separate state object keeps the writers away from the application state registered for the
  // process. Its settings path is unset at first, which the next check relies on: even a change
  // that succeeds is refused then.
  AppState state;
  EXPECT_EQ(change_and_save_settings(state, [](AppSettings&) { return Status::success(); }).error().message(),
            "Settings path not initialized");
  state.settings_path.set(path);
  // The callback edits the record before it reports an error. The state must still equal the
  // defaults afterwards, so the edit may not act directly on the shared settings.
  auto refused = change_and_save_settings(state, [](AppSettings& s) {
    s.general.locale = "never";
    return Status(AppError::json("bad"));
  });
  EXPECT_EQ(refused.error().message(), "JSON error: bad");
  EXPECT_EQ(state.current_settings.get(), app_settings_default());

  constexpr int kWriters = 4;
  constexpr int kChanges = 25;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // Every change reads the counter, adds one and saves. If two writers could read the same old
    // value, one increment would be lost and the total would fall short.
    writers.emplace_back([&state, w] {
      for (int i = 0; i < kChanges; ++i) {
        auto result = change_and_save_settings(state, [w](AppSettings& s) {
          s.general.backupRetentionFileCount += 1;
          s.general.locale = "writer" + std::to_string(w);
          return Status::success();
        });
        ASSERT_TRUE(result.ok());
      }
    });
  }
  for (auto& t : writers) t.join();
  auto in_memory = state.current_settings.get();
  // The default count is 10, and 4 writers with 25 changes each add 100, so the result must be
  // 110.
  EXPECT_EQ(in_memory.general.backupRetentionFileCount, 10u + kWriters * kChanges);
  // Which writer comes last is open, so the file is compared with memory instead of a fixed
  // locale. A save made outside the writers' turn could leave an older record on disk.
  EXPECT_EQ(*load_settings_file(path), in_memory);
}

// Hostile files in the settings' place: the start must end with an error that names
// the file, never hang, exhaust memory or overflow the stack.
TEST_F(SettingsStore, hostile_files_are_refused_with_their_name) {
  // mkfifo and create_symlink do not create parent folders, unlike write_file.
  fs::create_directories(data);
  // Opening a fifo for reading can block until a writer turns up, and /dev/zero has no end, so the
  // file type must be checked before any content is read. The huge file holds a little over 17 MiB
  // against a limit of 16777216 bytes, which is 16 MiB. The deep one nests 100000 arrays, far
  // beyond the 64 levels allowed, which could exhaust the stack of a recursive parser.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "IO error: " + path.string() + ": not a regular file"},
      {"endless device", [&] { fs::create_symlink("/dev/zero", path); },
       "IO error: " + path.string() + ": not a regular file"},
      {"huge", [&] { write_file(path, "{\"general\":{\"locale\":\"" + std::string(17 * 1024 * 1024, 'a') + "\"}}"); },
       "IO error: " + path.string() + ": file is larger than 16777216 bytes"},
      {"deep", [&] { write_file(path, "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}"); },
       "JSON error: nesting deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the fifo or the link itself and does not follow the link to its target. On the first
    // round there is nothing to remove, which is no error.
    fs::remove(path);
    c.make();
    auto opened = open_settings_store(path);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), c.error);
  }
}

// Settings of exactly the reader's size are written and load again; one byte more is
// refused and the file keeps its bytes.
TEST(SettingsStoreBound, the_writer_stops_where_the_reader_does) {
  TempDir dir;
  const auto file = dir.path() / kSettingsFileName;
  AppSettings settings = app_settings_default();
  // An emptied name makes frame the size of everything around it. Each added 'u' is one byte in
  // UTF-8 and needs no escape in JSON, so the text grows by exactly the length of the name.
  settings.general.discordRpcBioUsername = "";
  const std::size_t frame = settings_to_file_text(settings)->size();
  // Frame plus (limit minus frame) gives exactly the limit, the largest size that must still pass.
  settings.general.discordRpcBioUsername = std::string(kSettingsMaxFileBytes - frame, 'u');
  ASSERT_EQ(settings_to_file_text(settings)->size(), kSettingsMaxFileBytes);
  ASSERT_TRUE(save_settings(file, settings).ok());
  auto loaded = load_settings_file(file);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->general.discordRpcBioUsername.size(), kSettingsMaxFileBytes - frame);
  // Now limit plus one: the writer has to refuse it, or it would leave a file that the reader
  // turns down at the next start.
  settings.general.discordRpcBioUsername.push_back('u');
  const auto before = std::filesystem::file_size(file);
  EXPECT_FALSE(save_settings(file, settings).ok());
  EXPECT_EQ(std::filesystem::file_size(file), before);
}
