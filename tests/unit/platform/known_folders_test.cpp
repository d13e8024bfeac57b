#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "platform/known_folders.h"

namespace fs = std::filesystem;
using pixtrove::platform::KnownFolder;
using pixtrove::platform::known_folder;

TEST(KnownFolders, follow_the_desktops_user_dirs_and_fall_back_to_the_home_folder) {
  const fs::path home = fs::temp_directory_path() / ("known-folders-" + std::to_string(::getpid()));
  fs::create_directories(home / "config");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);

  EXPECT_EQ(known_folder(KnownFolder::Pictures), home / "Pictures");
  EXPECT_EQ(known_folder(KnownFolder::Videos), home / "Videos");

  std::ofstream(home / "config" / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n"
                                                     << "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
  EXPECT_EQ(known_folder(KnownFolder::Pictures), home / "Bilder");
  EXPECT_EQ(known_folder(KnownFolder::Videos), home / "Filme");
  fs::remove_all(home);
}
