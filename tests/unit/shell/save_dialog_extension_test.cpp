#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shell/folder_dialog.h"
#include "unit/temp_dir.h"

namespace pixtrove::shell {
namespace {

namespace fs = std::filesystem;

// A name typed without an ending gets the one the save dialog offers, so a backup
// saved as "backup" is "backup.zip" (read back as an archive, not as JSON) and a
// diagnostics export is no bare "diag"; a name with an ending of its own keeps it.
TEST(SaveDialogExtension, a_name_without_an_ending_gets_the_filters_one) {
  const FileFilter zip{"ZIP", {"zip"}};
  const struct {
    const char* chosen;
    FileFilter filter;
    const char* saved;
  } cases[] = {
      {"/home/u/diag", zip, "/home/u/diag.zip"},
      {"/home/u/diag.", zip, "/home/u/diag.zip"},
      {"/home/u/diag.zip", zip, "/home/u/diag.zip"},
      {"/home/u/backup.ZIP", zip, "/home/u/backup.ZIP"},
      {"/home/u/backup.json", zip, "/home/u/backup.json"},
      {"/home/u/my.backup", zip, "/home/u/my.backup"},
      {"/home/u.d/backup", zip, "/home/u.d/backup.zip"},
      {"/home/u/backup", {"Backup", {"json", "zip"}}, "/home/u/backup"},
      {"/home/u/backup", {"Any", {}}, "/home/u/backup"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_filter_extension(c.chosen, c.filter), fs::path(c.saved)) << c.chosen;
  }
}

TEST(SaveDialogExtension, the_answer_of_the_dialog_is_given_the_ending) {
  testing::TempDir dir;
  const fs::path answer = dir.path() / "answer";
  std::ofstream(answer) << (dir.path() / "diag").string() << "\n";
  const char* old = std::getenv("PIXTROVE_TEST_SAVE_DIALOG_ANSWER");
  const std::string kept = old ? old : "";
  setenv("PIXTROVE_TEST_SAVE_DIALOG_ANSWER", answer.c_str(), 1);
  const auto chosen = pick_save_file("", {"ZIP", {"zip"}});
  if (old) setenv("PIXTROVE_TEST_SAVE_DIALOG_ANSWER", kept.c_str(), 1);
  else unsetenv("PIXTROVE_TEST_SAVE_DIALOG_ANSWER");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, dir.path() / "diag.zip");
}

}  // namespace
}  // namespace pixtrove::shell
