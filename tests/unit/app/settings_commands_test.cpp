#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/command_registry.h"
#include "app/dispatcher.h"
#include "services/app_settings.h"
#include "state/app_state.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Answer {
  bool ok = false;
  std::string text;
  json value() const { return json::parse(text); }
};

// Runs a command the way a page's call runs it: decoded from its table entry, answered once.
Answer call(const std::string& command, const json& args = json::object()) {
  Answer answer;
  pixtrove::run_command({command, args.dump(), false, "main", "app://localhost"},
                        [&](bool ok, std::string text) { answer = {ok, std::move(text)}; });
  return answer;
}

class SettingsCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!pixtrove::app_state_registered()) pixtrove::register_app_state(std::make_unique<pixtrove::AppState>());
    pixtrove::register_settings_commands();
  }
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("settings-commands-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_ / "config");
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    auto& state = pixtrove::app_state();
    state.current_settings.set(pixtrove::app_settings_default());
    state.settings_path.set(std::nullopt);
  }
  void TearDown() override {
    unsetenv("PIXTROVE_TEST_FOLDER_DIALOG_ANSWER");
    fs::remove_all(home_);
  }
  fs::path home_;
};

}  // namespace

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
  auto settings = pixtrove::app_settings_default();
  settings.general.proxyPassword = "s3cret";
  pixtrove::app_state().current_settings.set(settings);
  const Answer answer = call("settings_get");
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text.rfind(R"({"schemaVersion":1,"general":{"locale":"auto",)", 0), 0u) << answer.text;
  EXPECT_EQ(answer.value()["general"]["proxyPassword"], "s3cret");
}

TEST_F(SettingsCommands, known_folders_and_the_effective_save_folder) {
  std::ofstream(home_ / "config" / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Bilder\"\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
  EXPECT_EQ(call("paths_get_pictures").value(), (home_ / "Bilder").string());
  EXPECT_EQ(call("paths_get_videos").value(), (home_ / "Filme").string());

  auto settings = pixtrove::app_settings_default();
  settings.capture.useDateSubfolder = false;
  pixtrove::app_state().current_settings.set(settings);
  EXPECT_EQ(call("settings_get_effective_save_folder").value(), (home_ / "Bilder").string());
  EXPECT_TRUE(fs::is_directory(home_ / "Bilder"));

  settings.capture.saveLocationMode = "custom";
  settings.capture.customSavePath = (home_ / "blocker" / "x").string();
  pixtrove::app_state().current_settings.set(settings);
  std::ofstream(home_ / "blocker") << "a file in the way";
  const Answer blocked = call("settings_get_effective_save_folder");
  EXPECT_FALSE(blocked.ok);
  EXPECT_EQ(blocked.value().get<std::string>().rfind("IO error: ", 0), 0u) << blocked.text;
}

TEST_F(SettingsCommands, folder_dialog_answers_the_chosen_folder_or_null) {
  const fs::path answer_file = home_ / "answer";
  setenv("PIXTROVE_TEST_FOLDER_DIALOG_ANSWER", answer_file.c_str(), 1);
  EXPECT_EQ(call("dialog_select_folder").value(), nullptr);  // no answer file: cancelled
  fs::create_directories(home_ / "shots");
  std::ofstream(answer_file) << (home_ / "shots").string() << "\n";
  EXPECT_EQ(call("dialog_select_folder").value(), (home_ / "shots").string());
}
