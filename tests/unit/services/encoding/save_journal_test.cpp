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
  ASSERT_TRUE(write_save_journal(f.work.path(), f.temp(), f.saves.path() / "Rec.mp4"));
  EXPECT_EQ(journalled_save(f.work.path()), std::nullopt) << "not renamed yet";
  const auto unplaced = journalled_unplaced_save(f.work.path());
  ASSERT_TRUE(unplaced);
  EXPECT_EQ(unplaced->temp, f.temp());
  EXPECT_EQ(unplaced->output, f.saves.path() / "Rec.mp4");
  fs::rename(f.temp(), f.saves.path() / "Rec (2).mp4");
  EXPECT_FALSE(journalled_unplaced_save(f.work.path()));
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

// The output a journal names is only ever a visible name beside its temporary file,
// and only the very file noted is one to save.
TEST(SaveJournal, an_unplaced_save_stays_in_its_own_folder) {
  Folders f;
  f.saves.write(f.temp().filename().string(), "video");
  struct stat st {};
  ASSERT_EQ(::stat(f.temp().c_str(), &st), 0);
  const auto journal = [&](const fs::path& output, ino_t inode) {
    return "{\"temp\":\"" + f.temp().string() + "\",\"device\":" + std::to_string(st.st_dev) +
           ",\"inode\":" + std::to_string(inode) + ",\"output\":\"" + output.string() + "\"}";
  };
  const struct {
    fs::path output;
    ino_t inode;
    bool saved;
  } cases[] = {
      {f.saves.path() / "Rec.mp4", st.st_ino, true},
      {f.work.path() / "Rec.mp4", st.st_ino, false},            // another folder
      {f.saves.path() / "sub" / "Rec.mp4", st.st_ino, false},   // a folder below
      {f.saves.path() / ".hidden.mp4", st.st_ino, false},       // a hidden name (ours, or none)
      {"Rec.mp4", st.st_ino, false},                            // relative
      {f.saves.path() / "Rec.mp4", st.st_ino + 1, false},       // another file than the one noted
  };
  for (const auto& c : cases) {
    f.work.write(kSaveJournalName, journal(c.output, c.inode));
    EXPECT_EQ(journalled_unplaced_save(f.work.path()).has_value(), c.saved) << c.output;
  }
}

}  // namespace
}  // namespace pixtrove
