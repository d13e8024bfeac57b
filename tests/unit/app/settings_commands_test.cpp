/*
 * Commands are run by name with JSON arguments, and the tests compare the answer with the record
 * in memory, the settings file, the saved event and the hooks. State, commands and runtime are
 * registered once for the suite; before each test the home folder is made anew and the settings
 * are reset, with no settings path. A test that saves must therefore place a path first. A patch
 * changes the record before it writes the file, and the event and hooks follow only after a
 * successful save.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "app/command_registry.h"
#include "app/dispatcher.h"
#include "core/events.h"
#include "core/runtime.h"
#include "model/app_settings.h"
#include "services/settings/settings_side_effects.h"
#include "services/settings/settings_store.h"
#include "shell/scopes.h"
#include "state/app_state.h"
#include "unit/scope_guards.h"

namespace fs = std::filesystem;
using nlohmann::json;
using pixtrove::SettingsHook;
using pixtrove::install_settings_hook;

namespace {

// The text is JSON for refusals as well, where it holds a string with the message, so value works
// for both outcomes. Without an answer the text stays empty and value throws.
struct Answer {
  bool ok = false;
  std::string text;
  json value() const { return json::parse(text); }
};

// Runs a command the way a page's call runs it: decoded from its table entry, answered once.
Answer call(const std::string& command, const json& args = json::object()) {
  // The callback writes into this local, so a command run this way has to answer before
  // run_command returns.
  Answer answer;
  pixtrove::run_command({command, args.dump(), false, "main", "app://localhost"},
                        [&](bool ok, std::string text) { answer = {ok, std::move(text)}; });
  return answer;
}

class SettingsCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Another suite in the same process may have registered the state already, so it is registered
    // only when missing.
    if (!pixtrove::app_state_registered()) pixtrove::register_app_state(std::make_unique<pixtrove::AppState>());
    pixtrove::register_settings_commands();
    pixtrove::runtime::start();
  }
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's folders.
    home_ = fs::temp_directory_path() / ("settings-commands-" + std::to_string(::getpid()));
    // Leftovers of an earlier process with the same id would otherwise count as files of this
    // test.
    fs::remove_all(home_);
    fs::create_directories(home_ / "config");
    // The known folders are looked up through these two variables, so the answers depend on the
    // test's folder and not on the user's own.
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    auto& state = pixtrove::app_state();
    state.current_settings.set(test_defaults());
    // Without a path, patches are refused, so no test writes a settings file before it has chosen
    // a place for one.
    state.settings_path.set(std::nullopt);
  }
  void TearDown() override {
    unsetenv("PIXTROVE_TEST_FOLDER_DIALOG_ANSWER");
    // The hooks capture locals of the test body by reference, so they are removed before a later
    // patch could call them.
    for (auto hook : {SettingsHook::ApplyTray, SettingsHook::StopDashcamRecording}) install_settings_hook(hook, nullptr);
    pixtrove::app_state().video_session.set({});
    fs::remove_all(home_);
  }
  // The defaults without global shortcuts, so patches grab no keys on a shared display.
  static pixtrove::AppSettings test_defaults() {
    auto settings = pixtrove::app_settings_default();
    settings.shortcuts.selectRegion.clear();
    settings.shortcuts.captureMonitor.clear();
    return settings;
  }
  // A settings file that holds the current record, as set-up leaves it.
  fs::path place_settings_file() {
    const fs::path file = home_ / "data" / "settings.json";
    // This is an EXPECT because an ASSERT returns without a value and cannot stand in a function
    // that returns a path. The data folder does not exist yet, so the save has to create it.
    EXPECT_TRUE(pixtrove::save_settings(file, pixtrove::app_state().current_settings.get()).ok());
    pixtrove::app_state().settings_path.set(file);
    return file;
  }
  // A file that cannot be opened gives an empty string.
  static std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path home_;
};

// Counts "settings-saved" events for as long as it lives.
struct SavedEvents {
  SavedEvents() : id(pixtrove::listen_app_event("settings-saved", [this](const std::string& payload) {
                    if (payload == "null") ++count;
                  })) {}
  // The listener holds a pointer to this object, so it is removed before the members go away.
  ~SavedEvents() { pixtrove::unlisten_app_event(id); }
  // Members are initialised in the order they are declared, so the counter exists before the
  // initialiser of id registers the listener that raises it.
  std::atomic<int> count{0};
  int id;
};

}  // namespace

// The path is read at each call, so the command starts to answer as soon as set-up has stored one,
// without being registered again.
TEST_F(SettingsCommands, store_path_is_refused_until_set_up_has_placed_it) {
  const Answer before = call("settings_get_store_path");
  EXPECT_FALSE(before.ok);
  EXPECT_EQ(before.value(), "Settings path not initialized");
  pixtrove::app_state().settings_path.set(home_ / "settings.json");
  const Answer after = call("settings_get_store_path");
  ASSERT_TRUE(after.ok);
  EXPECT_EQ(after.value(), (home_ / "settings.json").string());
}

TEST_F(SettingsCommands, settings_get_answers_the_record_in_declaration_order) {
  auto settings = test_defaults();
  settings.general.proxyPassword = "s3cret";
  pixtrove::app_state().current_settings.set(settings);
  const Answer answer = call("settings_get");
  ASSERT_TRUE(answer.ok) << answer.text;
  // The raw text is compared because the parsed value sorts its keys and would hide the order.
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(answer.text.rfind(R"({"schemaVersion":1,"general":{"locale":"auto",)", 0), 0u) << answer.text;
  EXPECT_EQ(answer.value()["general"]["proxyPassword"], "s3cret");
}

TEST_F(SettingsCommands, known_folders_and_the_effective_save_folder) {
  // The entries use $HOME, so the expected paths also show that the variable is replaced by the
  // test's home folder.
  std::ofstream(home_ / "config" / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Bilder\"\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
  EXPECT_EQ(call("paths_get_pictures").value(), (home_ / "Bilder").string());
  EXPECT_EQ(call("paths_get_videos").value(), (home_ / "Filme").string());

  auto settings = test_defaults();
  // With date subfolders off, the expected path does not depend on the day the test runs.
  settings.capture.useDateSubfolder = false;
  pixtrove::app_state().current_settings.set(settings);
  EXPECT_EQ(call("settings_get_effective_save_folder").value(), (home_ / "Bilder").string());
  // Nothing in the test created this folder, so asking for the save folder has to create it.
  EXPECT_TRUE(fs::is_directory(home_ / "Bilder"));

  settings.capture.saveLocationMode = "custom";
  // The parent of this path becomes an ordinary file below, so the folder cannot be created and
  // the command has to report the error.
  settings.capture.customSavePath = (home_ / "blocker" / "x").string();
  pixtrove::app_state().current_settings.set(settings);
  std::ofstream(home_ / "blocker") << "a file in the way";
  const Answer blocked = call("settings_get_effective_save_folder");
  EXPECT_FALSE(blocked.ok);
  EXPECT_EQ(blocked.value().get<std::string>().rfind("IO error: ", 0), 0u) << blocked.text;
}

TEST_F(SettingsCommands, folder_dialog_answers_the_chosen_folder_or_null) {
  const fs::path answer_file = home_ / "answer";
  // The variable names a file whose content stands in for the user's choice, so no dialog has to
  // be operated.
  setenv("PIXTROVE_TEST_FOLDER_DIALOG_ANSWER", answer_file.c_str(), 1);
  EXPECT_EQ(call("dialog_select_folder").value(), nullptr);  // no answer file: cancelled
  fs::create_directories(home_ / "shots");
  std::ofstream(home_ / "shots" / "a.png") << "png";
  // The picture is out of reach before the choice, so the later permission must come from the
  // dialog.
  EXPECT_FALSE(pixtrove::shell::asset_scope().is_allowed(home_ / "shots" / "a.png"));
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before the command reads it. The line break is not part of the answered path.
  std::ofstream(answer_file) << (home_ / "shots").string() << "\n";
  EXPECT_EQ(call("dialog_select_folder").value(), (home_ / "shots").string());
  // What lies below the chosen folder is readable by the pages at once.
  EXPECT_TRUE(pixtrove::shell::asset_scope().is_allowed(home_ / "shots" / "a.png"));
  EXPECT_TRUE(pixtrove::shell::fs_scope().is_allowed(home_ / "shots" / "a.png"));

  // Choosing the home folder itself answers it but opens no scope on it.
  std::ofstream(home_ / "top.png") << "png";
  std::ofstream(answer_file, std::ios::trunc) << home_.string() << "\n";
  EXPECT_EQ(call("dialog_select_folder").value(), home_.string());
  // A scope on the home folder would make everything below it readable by the pages, so the file
  // beside the chosen folders stays refused.
  EXPECT_FALSE(pixtrove::shell::asset_scope().is_allowed(home_ / "top.png"));
}

TEST_F(SettingsCommands, patch_merges_saves_announces_and_applies) {
  const fs::path file = place_settings_file();
  SavedEvents events;
  int tray_applied = 0;
  install_settings_hook(SettingsHook::ApplyTray, [&] { ++tray_applied; });
  // The whole old record with one field changed is expected, so a patch that disturbs any other
  // field fails too. The answer, the record in memory and the file are all held against it.
  json expected = call("settings_get").value();
  expected["general"]["showTrayIcon"] = false;

  const Answer answer = call("settings_patch", {{"partial", {{"general", {{"showTrayIcon", false}}}}}});
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.value(), expected);
  EXPECT_EQ(call("settings_get").value(), expected);
  EXPECT_EQ(json::parse(read_file(file)), expected);
  EXPECT_EQ(events.count, 1);
  EXPECT_EQ(tray_applied, 1);
}

// Silence needs an object whose silent field is the JSON boolean true. The number 1, the text
// "true", an array and the bare word silent all leave the event on, without making the patch fail.
TEST_F(SettingsCommands, only_silent_true_keeps_the_patch_quiet_and_side_effects_still_run) {
  place_settings_file();
  struct Case {
    json opts;
    int events;
  } cases[] = {
      {nullptr, 1},
      {{{"silent", true}}, 0},
      {{{"silent", false}}, 1},
      {{{"silent", 1}}, 1},
      {{{"silent", "true"}}, 1},
      {json::array({true}), 1},
      {"silent", 1},
  };
  for (const auto& c : cases) {
    // A new counter for each row starts at zero and stops listening when the row ends.
    SavedEvents events;
    int tray_applied = 0;
    install_settings_hook(SettingsHook::ApplyTray, [&] { ++tray_applied; });
    // From the second row on the record already holds this value, so the event and the hook follow
    // from an accepted patch and not from an actual change.
    const Answer answer =
        call("settings_patch", {{"partial", {{"capture", {{"historyPanelViewMode", "list"}}}}}, {"opts", c.opts}});
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(events.count, c.events) << c.opts.dump();
    EXPECT_EQ(tray_applied, 1) << c.opts.dump();
  }
}

// The rows run one after another on the same record: bounds set by one row are cleared by the
// next. The frame rate row patches another field of the same section and finds 30 untouched, so
// sections are merged and not replaced. An unknown section is accepted and leaves the known fields
// alone.
TEST_F(SettingsCommands, accepted_patches_merge_into_the_record) {
  place_settings_file();
  struct Case {
    json partial;
    std::string pointer;
    json value;
  } cases[] = {
      {{{"capture", {{"imageQuality", 0}}}}, "/capture/imageQuality", 0},
      {{{"general", {{"windowBounds", {{"x", -5}, {"y", 3}, {"width", 800}, {"height", 600}}}}}},
       "/general/windowBounds/x", -5},
      {{{"general", {{"windowBounds", nullptr}}}}, "/general/windowBounds", nullptr},
      {{{"video", {{"recordClipDurationAmount", 5}}}}, "/video/recordClipDurationAmount", 5},
      {{{"video", {{"recordClipDurationAmount", 5}}}}, "/video/recordVideoFps", 30},
      {{{"unknownSection", {{"x", 1}}}}, "/schemaVersion", 1},
  };
  for (const auto& c : cases) {
    const Answer answer = call("settings_patch", {{"partial", c.partial}});
    ASSERT_TRUE(answer.ok) << c.partial.dump() << " -> " << answer.text;
    // The lookup by pointer throws when the field is absent, so a null in the answer is a stored
    // null and not a missing key.
    EXPECT_EQ(answer.value().at(json::json_pointer(c.pointer)), c.value) << c.partial.dump();
  }
}

TEST_F(SettingsCommands, refused_patches_change_nothing_and_announce_nothing) {
  const fs::path file = place_settings_file();
  // The file is compared as text, so even a rewrite with the same values in another layout would
  // be noticed.
  const std::string file_before = read_file(file);
  const json record_before = call("settings_get").value();
  SavedEvents events;
  // The first three fail on a field: an unlisted image format, null where a boolean is required,
  // and a port above 65535. The others fail because the partial is not an object at all. Null is
  // refused for this field although it is accepted for the window bounds, which may be absent.
  const json refused[] = {
      {{"capture", {{"imageExtension", "gif"}}}},
      {{"general", {{"showTrayIcon", nullptr}}}},
      {{"general", {{"proxyPort", 70000}}}},
      nullptr,
      5,
      "text",
      json::array({1}),
  };
  for (const auto& partial : refused) {
    const Answer answer = call("settings_patch", {{"partial", partial}});
    EXPECT_FALSE(answer.ok) << partial.dump();
    EXPECT_FALSE(answer.value().get<std::string>().empty());
  }
  const Answer gif = call("settings_patch", {{"partial", {{"capture", {{"imageExtension", "gif"}}}}}});
  // The message has to name an accepted format, so the caller learns what would work and not only
  // that gif does not.
  EXPECT_NE(gif.value().get<std::string>().find("png"), std::string::npos) << gif.text;
  EXPECT_EQ(call("settings_get").value(), record_before);
  EXPECT_EQ(read_file(file), file_before);
  EXPECT_EQ(events.count, 0);
}

TEST_F(SettingsCommands, patch_before_set_up_or_with_a_failed_save) {
  // An empty object is a valid partial, so the refusal can only come from the missing path.
  const Answer early = call("settings_patch", {{"partial", json::object()}});
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.value(), "Settings path not initialized");

  // A folder where the file should be: the save fails, the change stays in memory.
  const fs::path file = home_ / "data" / "settings.json";
  // This makes the settings path a folder with something in it, which can neither be opened for
  // writing nor be replaced by renaming a file over it.
  fs::create_directories(file / "in-the-way");
  pixtrove::app_state().settings_path.set(file);
  SavedEvents events;
  int tray_applied = 0;
  install_settings_hook(SettingsHook::ApplyTray, [&] { ++tray_applied; });
  const Answer failed = call("settings_patch", {{"partial", {{"general", {{"locale", "fr"}}}}}});
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.value().get<std::string>().rfind("IO error: ", 0), 0u) << failed.text;
  // The new value is readable after the failed save, so the error answer does not mean that the
  // record was rolled back.
  EXPECT_EQ(call("settings_get").value()["general"]["locale"], "fr");
  EXPECT_EQ(events.count, 0);
  // The hook stays uncalled, so effects outside the record are applied only for settings that
  // reached the file.
  EXPECT_EQ(tray_applied, 0);
}

// A stop needs three things together: the session is active, it is a dashcam session, and the
// patch leaves the feature off. Each refusing row takes at least one of them away.
TEST_F(SettingsCommands, switching_the_dashcam_off_stops_only_a_running_dashcam) {
  place_settings_file();
  const auto session = [](bool active, bool dashcam) {
    pixtrove::VideoSessionState s;
    s.active = active;
    s.dashcamMode = dashcam;
    return s;
  };
  struct Case {
    pixtrove::VideoSessionState session;
    bool enabled;
    bool stops;
  } cases[] = {
      {session(true, true), false, true},
      {session(true, true), true, false},
      {session(true, false), false, false},
      {session(false, false), false, false},
  };
  for (const auto& c : cases) {
    // The hook runs as a task of the runtime while this thread polls the flag, so it has to be
    // atomic.
    std::atomic<bool> stopped{false};
    install_settings_hook(SettingsHook::StopDashcamRecording, [&] { stopped = true; });
    // A stop still queued when the case ends must not run on its finished locals.
    const pixtrove::testing::AtScopeExit unhook([] { install_settings_hook(SettingsHook::StopDashcamRecording, nullptr); });
    // The session is put in place before the patch, which decides from it whether a stop is due.
    pixtrove::app_state().video_session.set(c.session);
    ASSERT_TRUE(call("settings_patch", {{"partial", {{"videoEvidence", {{"enabled", c.enabled}}}}}}).ok);
    // The stop runs as a task; a task queued after the patch starts only once every
    // earlier one has been taken, so it tells when a stop would have run. It owns
    // its mark, since it may run after a case that waited in vain.
    auto queue_passed = std::make_shared<std::atomic<bool>>(false);
    // The lambda holds its own share of the mark, so the mark stays valid however late the task
    // runs.
    pixtrove::runtime::spawn([queue_passed] { *queue_passed = true; });
    // The limit is 2500 rounds of 2 ms, about five seconds. A row that expects a stop waits for
    // the mark and the stop, since the later task may finish first; a row that expects none ends
    // with the mark alone.
    for (int i = 0; i < 2500 && !(*queue_passed && (stopped || !c.stops)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(stopped, c.stops) << c.session.active << c.session.dashcamMode << c.enabled;
  }
}
