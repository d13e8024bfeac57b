#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "core/owned_temporaries.h"
#include "services/encoding/save_journal.h"
#include "unit/temp_dir.h"

namespace pixtrove {
namespace {
namespace fs = std::filesystem;

struct Folders {
  testing::TempDir work, saves;
  fs::path temp() const { return saves.path() / (owned_name_prefix(OwnedKind::VideoTemp) + "Ab12Cd.mp4"); }
};

TEST(SaveJournal, finds_the_file_under_the_name_its_rename_gave_it) {
  Folders f;
  f.saves.write(f.temp().filename().string(), "video");
  f.saves.write("Other.mp4", "another video");
  ASSERT_TRUE(write_save_journal(f.work.path(), f.temp()));
  EXPECT_EQ(journalled_save(f.work.path()), std::nullopt) << "not renamed yet";
  fs::rename(f.temp(), f.saves.path() / "Rec (2).mp4");
  EXPECT_EQ(journalled_save(f.work.path()), f.saves.path() / "Rec (2).mp4");
  // Gone (removed by the user, or the temporary swept before its rename): nothing.
  fs::remove(f.saves.path() / "Rec (2).mp4");
  EXPECT_EQ(journalled_save(f.work.path()), std::nullopt);
}

// A journal is a file in a folder left behind: what does not name one of our
// temporary files by an absolute path leads nowhere.
TEST(SaveJournal, journals_that_name_no_temporary_of_ours_lead_nowhere) {
  Folders f;
  f.saves.write("Rec.mp4", "video");
  struct stat st {};
  ASSERT_EQ(::stat((f.saves.path() / "Rec.mp4").c_str(), &st), 0);
  const std::string identity = ",\"device\":" + std::to_string(st.st_dev) + ",\"inode\":" + std::to_string(st.st_ino) + "}";
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      "{\"temp\":\"" + f.temp().string() + "\"}",                                  // no identity
      "{\"temp\":\"" + (f.saves.path() / "Rec.mp4").string() + "\"" + identity,  // not a temporary name
      "{\"temp\":\"" + f.temp().filename().string() + "\"" + identity,            // relative
      "{\"temp\":\"" + f.temp().string() + "\",\"device\":-1,\"inode\":\"x\"}",
  };
  for (const auto& text : cases) {
    f.work.write(kSaveJournalName, text);
    EXPECT_EQ(journalled_save(f.work.path()), std::nullopt) << text;
  }
  f.work.write(kSaveJournalName, "{\"temp\":\"" + f.temp().string() + "\"" + identity);
  EXPECT_EQ(journalled_save(f.work.path()), f.saves.path() / "Rec.mp4") << "the same journal, well formed";
}

}  // namespace
}  // namespace pixtrove
