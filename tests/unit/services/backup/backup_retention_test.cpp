/*
 * Checks which file names retention recognises, and which files survive when a folder is cut down
 * to a number of copies. The tests give files chosen modification times, prune, and compare the
 * set of names left. Those that go through prune_backups_and_logs put the data folder in a
 * temporary directory through XDG_CONFIG_HOME and store the settings in the shared application
 * state before each call. They put the default settings back at the end, because that state
 * outlives a single test.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/logging.h"
#include "services/backup/backup_retention.h"
#include "unit/services/settings/settings_test_support.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The stream is a temporary, closed at the end of its statement, so the write cannot change the
// modification time set afterwards.
void touch(const fs::path& path, long long mtime_seconds) {
  std::ofstream(path) << "x";
  const struct timespec times[2] = {{mtime_seconds, 0}, {mtime_seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// A set makes the comparison independent of directory iteration order. Subdirectories and links
// are listed too.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

TEST(Retention, KeepCountAndNames) {
  // The count is held between 1 and 500, so 0 still keeps one file.
  EXPECT_EQ(retention_keep_count(0), 1u);
  EXPECT_EQ(retention_keep_count(3), 3u);
  EXPECT_EQ(retention_keep_count(501), 500u);
  // Backup names are matched with case and need the hyphen after the prefix, though nothing has to
  // follow it before the extension. The log extension matches in either case.
  struct Case {
    const char* name;
    bool backup, log;
  } cases[] = {
      {"pixtrove-backup-2026-01-01T10-00-00.000Z.json", true, false},
      {"pixtrove-backup-2026-01-01T10-00-00.000Z.zip", true, false},
      {"pixtrove-backup-.json", true, false},
      {"pixtrove-backup.json", false, false},
      {"Pixtrove-backup-1.json", false, false},
      {"pixtrove-backup-1.JSON", false, false},
      {"pixtrove-backup-1.zip.tmp", false, false},
      {"app.LOG", false, true},
      {"x.log", false, true},
      {"log", false, false},
      {"app.log.1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(counts_as_backup_copy(c.name), c.backup) << c.name;
    EXPECT_EQ(counts_as_log_file(c.name), c.log) << c.name;
  }
}

TEST(Retention, DeletesTheOldestMatchingFilesOnly) {
  TempDir dir;
  const fs::path backups = dir.path() / "backups";
  // A directory with a matching name must neither be removed nor use up a place. It is newer than
  // the files, so counting it would push out c.json.
  fs::create_directories(backups / "pixtrove-backup-dir.json");
  touch(backups / "pixtrove-backup-a.json", 100);
  touch(backups / "pixtrove-backup-b.zip", 500);
  touch(backups / "pixtrove-backup-c.json", 300);
  touch(backups / "pixtrove-backup-d.zip", 200);
  touch(backups / "pixtrove-backup-e.json", 400);
  touch(backups / "other.json", 1);
  // Of the five matching files, those dated 500, 400 and 300 stay, while 200 and 100 go.
  // other.json is older still but stays because its name does not match.
  prune_folder(backups, counts_as_backup_copy, 3);
  EXPECT_EQ(names_in(backups), (std::set<std::string>{"pixtrove-backup-b.zip", "pixtrove-backup-c.json",
                                                      "pixtrove-backup-e.json", "other.json", "pixtrove-backup-dir.json"}));
}

TEST(Retention, FollowsTheSettingsAndNeverPrunesThroughALink) {
  if (!app_state_registered()) register_app_state(std::make_unique<AppState>());
  TempDir dir;
  settings_test::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", dir.path().string());
  const fs::path data = dir.path() / "pixtrove-app-client";
  fs::create_directories(data / "logs");
  fs::create_directories(dir.path() / "elsewhere");
  for (int i = 0; i < 3; ++i) {
    touch(data / "logs" / ("run" + std::to_string(i) + ".log"), 100 + i);
    touch(dir.path() / "elsewhere" / ("pixtrove-backup-" + std::to_string(i) + ".json"), 100 + i);
  }
  // The files behind the link have matching backup names, so two of them would go if pruning
  // followed it.
  fs::create_symlink(dir.path() / "elsewhere", data / "backups");
  AppSettings settings = app_settings_default();
  settings.general.backupAutoCleanup = true;
  settings.general.logAutoCleanup = true;
  // Zero acts as 1, and the same count governs logs: run2.log, dated 102, is the one left.
  settings.general.backupRetentionFileCount = 0;
  app_state().current_settings.set(settings);
  prune_backups_and_logs();
  EXPECT_EQ(names_in(data / "logs"), (std::set<std::string>{"run2.log"}));
  EXPECT_EQ(names_in(dir.path() / "elsewhere").size(), 3u);

  settings.general.logAutoCleanup = false;
  app_state().current_settings.set(settings);
  // At 50 this file is older than run2.log and would be the one deleted if log cleanup were still
  // on.
  touch(data / "logs/new.log", 50);
  prune_backups_and_logs();
  EXPECT_EQ(names_in(data / "logs").size(), 2u);
  app_state().current_settings.set(app_settings_default());
}

// A clock once set ahead left logs dated after this run's; this run's log still stays.
TEST(Retention, NeverRemovesThisRunsLogWhateverTheOtherLogsDates) {
  if (!app_state_registered()) register_app_state(std::make_unique<AppState>());
  TempDir dir;
  settings_test::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", dir.path().string());
  const fs::path logs = dir.path() / "pixtrove-app-client" / "logs";
  const auto running = log::open_run_log_file(logs);
  ASSERT_TRUE(running);
  const long long ahead = ::time(nullptr) + 10 * 365 * 86400LL;
  for (int i = 0; i < 3; ++i) touch(logs / ("later" + std::to_string(i) + ".log"), ahead + i);
  AppSettings settings = app_settings_default();
  settings.general.logAutoCleanup = true;
  // The running log takes one place whatever its date. With 2, the newest other log, later2.log,
  // fills the second; with 1, no place is left for it. The second round starts from what the first
  // left.
  for (const auto& [count, left] : std::vector<std::pair<std::uint32_t, std::set<std::string>>>{
           {2, {running->filename().string(), "later2.log"}}, {1, {running->filename().string()}}}) {
    settings.general.backupRetentionFileCount = count;
    app_state().current_settings.set(settings);
    prune_backups_and_logs();
    EXPECT_EQ(names_in(logs), left) << count;
  }
  app_state().current_settings.set(app_settings_default());
}

}  // namespace
}  // namespace pixtrove
