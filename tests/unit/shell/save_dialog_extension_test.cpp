#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "shell/folder_dialog.h"
#include "unit/temp_dir.h"

namespace pixtrove::shell {
namespace {

namespace fs = std::filesystem;

// A name that does not end in the save dialog's one ending gets it, so a backup
// saved as "backup" or as the date "Sicherung 25.12.2026" is a ".zip" and a
// diagnostics export is no bare "diag"; a name already ending in it keeps it.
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
      {"/home/u/backup.json", zip, "/home/u/backup.json.zip"},
      {"/home/u/my.backup", zip, "/home/u/my.backup.zip"},
      {"/home/u/Sicherung 25.12.2026", zip, "/home/u/Sicherung 25.12.2026.zip"},
      {"/home/u/Sicherung 25.12.2026.", zip, "/home/u/Sicherung 25.12.2026.zip"},
      {"/home/u/backup.Zip", zip, "/home/u/backup.Zip"},
      {"/home/u/backupzip", zip, "/home/u/backupzip.zip"},
      {"/home/u.d/backup", zip, "/home/u.d/backup.zip"},
      {"/home/u/backup", {"Backup", {"json", "zip"}}, "/home/u/backup"},
      {"/home/u/backup", {"Any", {}}, "/home/u/backup"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_filter_extension(c.chosen, c.filter), fs::path(c.saved)) << c.chosen;
  }
}

// A test answer of a dialog or question, in place for one test.
class TestAnswer {
 public:
  TestAnswer(const char* variable, const fs::path& file, const std::string& answer) : variable_(variable) {
    std::ofstream(file) << answer << "\n";
    if (const char* old = std::getenv(variable)) kept_ = old;
    setenv(variable, file.c_str(), 1);
  }
  ~TestAnswer() {
    if (kept_) setenv(variable_, kept_->c_str(), 1);
    else unsetenv(variable_);
  }

 private:
  const char* variable_;
  std::optional<std::string> kept_;
};

TEST(SaveDialogExtension, the_answer_of_the_dialog_is_given_the_ending) {
  testing::TempDir dir;
  const TestAnswer save("PIXTROVE_TEST_SAVE_DIALOG_ANSWER", dir.path() / "answer", (dir.path() / "diag").string());
  const auto chosen = pick_save_file("", {"ZIP", {"zip"}}, [](const fs::path&) { return QuestionTexts{}; });
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, dir.path() / "diag.zip");
}

// The dialog's own question about replacing a file named what was typed, not the
// file the added ending names: that one is asked about first, and only that one.
TEST(SaveDialogExtension, a_file_the_added_ending_names_is_replaced_only_when_confirmed) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "X.zip") << "the user's archive";
  const struct {
    const char* typed;
    const char* answer;
    std::optional<const char*> saved;
    bool asked;
  } cases[] = {
      {"X", "cancel", std::nullopt, true},
      {"X", "confirm", "X.zip", true},
      {"X.zip", "cancel", "X.zip", false},
      {"Y", "cancel", "Y.zip", false},
  };
  for (const auto& c : cases) {
    const TestAnswer save("PIXTROVE_TEST_SAVE_DIALOG_ANSWER", dir.path() / "save", (dir.path() / c.typed).string());
    const TestAnswer question("PIXTROVE_TEST_QUESTION_ANSWER", dir.path() / "question", c.answer);
    std::optional<fs::path> asked_about;
    const auto chosen = pick_save_file("", {"ZIP", {"zip"}}, [&](const fs::path& file) {
      asked_about = file;
      return QuestionTexts{"T", "M", "Replace", "Cancel"};
    });
    const auto expected = c.saved ? std::optional<fs::path>(dir.path() / *c.saved) : std::nullopt;
    EXPECT_EQ(chosen, expected) << c.typed << " " << c.answer;
    EXPECT_EQ(asked_about, c.asked ? std::optional<fs::path>(dir.path() / "X.zip") : std::nullopt) << c.typed;
  }
}

}  // namespace
}  // namespace pixtrove::shell
