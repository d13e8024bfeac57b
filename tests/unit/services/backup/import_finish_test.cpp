// What a start's finish of an interrupted import makes the app's own: only the
// captures it moves out of a staging folder of ours, never what a journal names.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "core/owned_temporaries.h"
#include "services/backup/backup_import.h"
#include "services/backup/import_commit.h"
#include "services/library/backup_set_folders.h"
#include "services/library/own_captures.h"
#include "services/settings/settings_store.h"
#include "unit/temp_dir.h"

using namespace pixtrove;
using pixtrove::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Lays out a data folder for the journal and settings beside a home folder, and points the records
// of own captures and of backup-set folders at files in the former. Those two paths are held
// outside this object, so only one Sandbox should live at a time. dir must stay declared first, as
// the other members are initialized from it. The destructor's body runs before dir goes, so the
// paths are released while the folder still exists.
struct Sandbox {
  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path extract = dir.path() / "home";
  Sandbox() {
    fs::create_directories(data);
    fs::create_directories(extract / "Pictures");
    set_own_captures_file(data / "own-captures.json");
    set_backup_set_folders_file(data / kBackupSetFoldersFileName);
  }
  ~Sandbox() {
    set_own_captures_file(std::nullopt);
    set_backup_set_folders_file(std::nullopt);
  }
  // Replaces any earlier journal, and the stream closes before the call returns, so
  // finish_interrupted_import can read it at once.
  void journal(const nlohmann::json& j) const { std::ofstream(data / kImportJournalName) << j.dump(); }
};

}  // namespace

TEST(ImportFinish, a_journal_naming_a_users_file_makes_it_no_capture_of_the_apps) {
  Sandbox s;
  const fs::path family = s.dir.write("home/Pictures/family.png", "the user's photo");
  // This journal has no staging folder, and the file it lists already sits in the destination.
  // Nothing was moved there, so being named is the photo's only tie to the import.
  s.journal({{"phase", "commit"}, {"settings", false}, {"history", false},
             {"folder", (s.extract / "Pictures").string()}, {"files", {"family.png"}}});
  finish_interrupted_import(s.data);
  // The journal's removal shows that the finish ran to its end, without which the next two checks
  // would pass even if nothing had happened.
  EXPECT_FALSE(fs::exists(s.data / kImportJournalName));
  EXPECT_FALSE(is_own_capture(family.string()));
  EXPECT_EQ(pixtrove::testing::read_all(family), "the user's photo");
}

TEST(ImportFinish, captures_moved_out_of_our_staging_are_the_apps_but_not_through_a_link) {
  Sandbox s;
  const fs::path outside = s.dir.path() / "home/Documents";
  fs::create_directories(outside);
  const fs::path secret = s.dir.write("home/Documents/secret.png", "not a capture of the app");
  // Both rounds use the same layout and journal; only the staging folder's name differs. One
  // carries the app's own prefix, the other does not.
  for (const char* owner : {"ours", "foreign"}) {
    const std::string name =
        std::string(owner) == "ours" ? owned_name_prefix(OwnedKind::ImportStaging) + "x" : ".not-ours-staging";
    const fs::path staging = s.extract / name;
    const fs::path folder = s.extract / ("Pixtrove import " + std::string(owner));
    fs::create_directories(staging / kStagedCapturesFolder / "day");
    std::ofstream(staging / kStagedCapturesFolder / "day" / "a.png") << "staged capture";
    // Through this link, linked/secret.png names an existing file that was never staged.
    fs::create_directory_symlink(outside, staging / kStagedCapturesFolder / "linked");
    // One path is an ordinary staged file, one passes through the link and one climbs out. From
    // the destination, "../Documents/secret.png" leads to home/Documents/secret.png, the very file
    // that must stay the user's.
    s.journal({{"phase", "commit"}, {"settings", false}, {"history", false}, {"staging", staging.string()},
               {"folder", folder.string()}, {"files", {"day/a.png", "linked/secret.png", "../Documents/secret.png"}}});
    finish_interrupted_import(s.data);
    // The file is moved in both rounds. Whose staging folder it came from decides only whether it
    // is recorded as the app's, checked next.
    EXPECT_TRUE(fs::exists(folder / "day" / "a.png")) << owner;
    EXPECT_EQ(is_own_capture((folder / "day" / "a.png").string()), std::string(owner) == "ours") << owner;
    EXPECT_FALSE(is_own_capture((folder / "linked" / "secret.png").string())) << owner;
    EXPECT_FALSE(is_own_capture(secret.string())) << owner;
  }
  EXPECT_EQ(pixtrove::testing::read_all(secret), "not a capture of the app");
}

// Settings that a start puts in place for an import cut short are a backup's as much
// as those the live road saves: the folders they set are recorded as the backup's.
TEST(ImportFinish, the_folders_of_staged_settings_are_recorded_as_set_by_the_backup) {
  Sandbox s;
  AppSettings mine = app_settings_default(), backup = app_settings_default();
  mine.capture.customSavePath = (s.extract / "Shots").string();
  backup.capture.customSavePath = mine.capture.customSavePath;  // the user's already
  backup.video.customSavePath = (s.extract / "Documents").string();
  ASSERT_TRUE(save_settings(s.data / kSettingsFileName, mine));
  // The backup's settings wait under the staged name while the user's hold the real one, the state
  // an import leaves when it is cut short before the swap.
  ASSERT_TRUE(save_settings(s.data / kStagedSettingsName, backup));
  s.journal({{"phase", "commit"}, {"settings", true}, {"history", false}});
  finish_interrupted_import(s.data);
  auto now = load_settings_file(s.data / kSettingsFileName);
  ASSERT_TRUE(now) << now.error().message();
  EXPECT_EQ(now->video.customSavePath, backup.video.customSavePath);
  // Read again from its file, as the next start does.
  set_backup_set_folders_file(s.data / kBackupSetFoldersFileName);
  // Exactly one folder is expected. Shots is in the backup's settings too, but the user had
  // already chosen it, so only Documents counts as set by the backup.
  EXPECT_EQ(folders_set_by_backup(*now), std::vector<fs::path>{s.extract / "Documents"});
}
