#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "shell/folder_dialog.h"
#include "unit/temp_dir.h"

namespace pixtrove::shell {
namespace {

namespace fs = std::filesystem;

// The file dialogs open in the user's Documents folder as the desktop names it; when
// that folder does not exist, in the home folder, never where the program was started.
TEST(DialogStartFolder, is_the_documents_folder_else_home_never_the_working_folder) {
  testing::TempDir home;
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  const std::string kept_config = old_config ? old_config : "";
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  fs::create_directories(home.path() / "config");
  fs::create_directories(home.path() / "started-here");
  const fs::path was = fs::current_path();
  fs::current_path(home.path() / "started-here");

  EXPECT_EQ(dialog_start_folder(), home.path());  // no Documents folder yet
  std::ofstream(home.path() / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
  EXPECT_EQ(dialog_start_folder(), home.path());  // named, but not there
  fs::create_directories(home.path() / "Dokumente");
  EXPECT_EQ(dialog_start_folder(), home.path() / "Dokumente");

  fs::current_path(was);
  setenv("HOME", old_home.c_str(), 1);
  if (old_config) setenv("XDG_CONFIG_HOME", kept_config.c_str(), 1);
  else unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace pixtrove::shell
