// Which of the history's files an unseeded ownership store takes as the app's own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "core/utc_time.h"
#include "services/library/capture_history_store.h"
#include "services/library/own_captures_seed.h"
#include "unit/temp_dir.h"

using namespace pixtrove;
using pixtrove::testing::TempDir;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, '\0');
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(16, '\0');
const std::string kMp4 = std::string("\0\0\0\x18" "ftypisom", 12) + std::string(12, '\0');
const std::string kMatroska = std::string("\x1A\x45\xDF\xA3", 4) + std::string(16, '\0');

void set_modified(const fs::path& file, Clock::time_point at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  const struct timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

void add_entry(CaptureHistoryStore& history, const fs::path& path, std::string created_at, bool imported = false) {
  CaptureEntry entry = new_capture_entry(path.string(), "region");
  entry.createdAt = std::move(created_at);
  if (imported) entry.importedFromBackup = true;
  history.entries.push_back(std::make_shared<const CaptureEntry>(std::move(entry)));
}

SaveFolders chosen(std::vector<fs::path> folders) { return {std::move(folders), {}}; }

}  // namespace

TEST(OwnCapturesSeed, history_times_are_read_in_every_form_the_history_holds) {
  const auto at = Clock::from_time_t(1767323045);  // 2026-01-02T03:04:05Z
  EXPECT_EQ(parse_history_time("2026-01-02T03:04:05+00:00"), at);
  EXPECT_EQ(parse_history_time("2026-01-02T03:04:05Z"), at);
  EXPECT_EQ(parse_history_time("2026-01-02T04:34:05+01:30"), at);
  EXPECT_EQ(parse_history_time("2026-01-02T03:04:05.1234567+00:00"), at + std::chrono::nanoseconds(123456700));
  EXPECT_EQ(parse_history_time(rfc3339_utc(at + std::chrono::milliseconds(5))), at + std::chrono::milliseconds(5));
  for (const char* bad : {"", "2026-01-02", "2026-01-02T03:04:05", "2026-13-02T03:04:05Z", "2026-01-02T03:04:05.Z",
                          "2026-01-02T03:04:05+0000", "yesterday at noon UTC"}) {
    EXPECT_FALSE(parse_history_time(bad)) << bad;
  }
}

// A regular file reached without a link at its last step, in a save folder with
// every link resolved (so a linked Pictures folder counts) and not in a folder a
// backup set inside it (Pictures/Family, reached through a link or not), whose ending
// and bytes agree, last changed when its entry was made.
TEST(OwnCapturesSeed, only_untouched_captures_of_their_type_in_a_save_folder_are_seeded) {
  TempDir home;
  const fs::path disk = home.path() / "disk", pictures = home.path() / "Pictures", videos = home.path() / "Videos";
  const fs::path documents = home.path() / "Documents";
  for (const auto& folder : {disk / "Pictures" / "Family", videos / "2026-01", documents}) fs::create_directories(folder);
  fs::create_directory_symlink(disk / "Pictures", pictures);  // Pictures on a second disk
  fs::create_directory_symlink(documents, pictures / "linked-out");
  fs::create_directory_symlink(pictures / "Family", pictures / "to-family");
  const auto created = Clock::now() - std::chrono::hours(1);
  struct Case {
    fs::path path;
    std::string content;
    bool seeded;
    std::chrono::seconds modified_after{-60};
  };
  const std::vector<Case> cases = {
      {pictures / "Shot.png", kPng, true},
      {pictures / "Shot.jpg", kJpeg, true},
      {videos / "2026-01" / "Clip.mp4", kMp4, true},
      {videos / "Clip.mov", kMp4, true},
      {videos / "Clip.webm", kMatroska, true},
      {pictures / "just-written.png", kPng, true, std::chrono::seconds(5)},
      {pictures / "edited-later.png", kPng, false, std::chrono::seconds(120)},
      {pictures / "saved-50-minutes-before.png", kPng, true, std::chrono::seconds(-50 * 60)},
      {pictures / "older-than-its-entry.png", kPng, false, std::chrono::seconds(-2 * 3600)},
      {pictures / "notes.png", "a text file, renamed", false},
      {pictures / "named-wrongly.jpg", kPng, false},
      {pictures / "anim.gif", "GIF89a" + std::string(16, '\0'), false},
      {documents / "passport.jpg", kJpeg, false},
      {pictures / "linked-out" / "photo.png", kPng, false},
      {pictures / "Family" / "passport.jpg", kJpeg, false},
      {pictures / "to-family" / "scan.png", kPng, false},
  };
  CaptureHistoryStore history;
  std::vector<fs::path> expected;
  const auto add = [&](const fs::path& path, std::string created_at) { add_entry(history, path, std::move(created_at)); };
  for (const auto& c : cases) {
    home.write(fs::relative(c.path, home.path()).string(), c.content);
    set_modified(c.path, created + c.modified_after);
    add(c.path, rfc3339_utc(created));
    if (c.seeded) expected.push_back(c.path);
  }
  // A link in the save folder to a capture elsewhere, a missing file, a folder, a
  // time that cannot be read, a relative path.
  const auto elsewhere = home.write("Documents/family.png", kPng);
  set_modified(elsewhere, created - std::chrono::minutes(5));
  fs::create_symlink(elsewhere, pictures / "family.png");
  add(pictures / "family.png", rfc3339_utc(created));
  add(pictures / "gone.png", rfc3339_utc(created));
  fs::create_directory(pictures / "folder.png");
  add(pictures / "folder.png", rfc3339_utc(created));
  const auto undated = home.write("Pictures/undated.png", kPng);
  set_modified(undated, created - std::chrono::minutes(5));
  add(undated, "sometime");
  add("Pictures/Shot.png", rfc3339_utc(created));

  EXPECT_EQ(own_captures_to_seed(history, SaveFolders{{pictures, videos}, {pictures / "Family"}}), expected);
  EXPECT_TRUE(own_captures_to_seed(history, chosen({home.path() / "none"})).empty());
}

// Several entries may name one file: the newest (by its time, wherever it stands in
// the list) speaks for it, an older one that fits its modification time does not; an
// entry an import brought never makes its file the app's, unless a newer one of the
// app's own came after it.
TEST(OwnCapturesSeed, a_file_is_judged_by_its_newest_entry_and_never_by_an_imported_one) {
  TempDir home;
  const fs::path pictures = home.path() / "Pictures";
  fs::create_directories(pictures);
  const auto created = Clock::now() - std::chrono::hours(300);
  using std::chrono::hours;
  using std::chrono::minutes;
  struct Entry {
    minutes after;  // after `created`
    bool imported = false;
  };
  std::vector<Entry> hourly;  // 200 hours of entries, the file's time among them
  for (int h = 0; h < 200; ++h) hourly.push_back({hours(h)});
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    minutes modified;  // after `created`
    bool seeded;
  };
  const std::vector<Case> cases = {
      {"one.png", {{hours(0)}}, minutes(-1), true},
      {"hourly.png", hourly, hours(100) - minutes(1), false},
      {"hourly-newest-fits.png", hourly, hours(199) - minutes(1), true},
      {"overwritten-newest-in-the-middle.png", {{hours(-2)}, {hours(0)}, {hours(-1)}}, minutes(-1), true},
      {"older-entry-fits.png", {{hours(0)}, {hours(-3)}}, hours(-3) - minutes(1), false},
      {"imported.png", {{hours(0), true}}, minutes(-1), false},
      {"imported-under-a-newer-capture.png", {{hours(0)}, {hours(-2), true}}, minutes(-1), true},
      {"imported-above-an-older-capture.png", {{hours(0), true}, {minutes(-30)}}, minutes(-31), false},
      {"imported-at-the-same-time.png", {{hours(0)}, {hours(0), true}}, minutes(-1), false},
  };
  CaptureHistoryStore history;
  std::vector<fs::path> expected;
  for (const auto& c : cases) {
    const fs::path file = home.write("Pictures/" + c.name, kPng);
    set_modified(file, created + c.modified);
    for (const auto& e : c.entries) add_entry(history, file, rfc3339_utc(created + e.after), e.imported);
    if (c.seeded) expected.push_back(file);
  }
  // One file under two spellings is one file: the newest entry's time does not fit.
  const fs::path spelled = home.write("Pictures/spelled.png", kPng);
  set_modified(spelled, created - minutes(1));
  add_entry(history, pictures.string() + "//spelled.png", rfc3339_utc(created + hours(5)));
  add_entry(history, spelled, rfc3339_utc(created));
  // An entry whose time cannot be read might be the newest.
  const fs::path undated = home.write("Pictures/undated-twin.png", kPng);
  set_modified(undated, created - minutes(1));
  add_entry(history, undated, rfc3339_utc(created));
  add_entry(history, undated, "later");

  EXPECT_EQ(own_captures_to_seed(history, chosen({pictures})), expected);
}

// A folder only a backup's settings made a save folder holds the user's files; a file
// with a second name (link(2)) may be a file of the user's anywhere else.
TEST(OwnCapturesSeed, no_file_in_a_folder_only_a_backup_set_and_none_with_another_name) {
  TempDir home;
  const fs::path pictures = home.path() / "Pictures", documents = home.path() / "Documents";
  for (const auto& folder : {pictures, documents}) fs::create_directories(folder);
  const auto created = Clock::now() - std::chrono::hours(2);
  const auto made = [&](const std::string& rel, const std::string& bytes) {
    const fs::path file = home.write(rel, bytes);
    set_modified(file, created - std::chrono::minutes(1));
    return file;
  };
  const fs::path passport = made("Documents/passport.jpg", kJpeg);
  const fs::path shot = made("Pictures/shot.png", kPng);
  const fs::path secret = made("Documents/secret.png", kPng);
  const fs::path linked = pictures / "shot-hl.png";
  ASSERT_EQ(::link(secret.c_str(), linked.c_str()), 0);
  CaptureHistoryStore history;
  for (const auto& file : {passport, shot, linked}) add_entry(history, file, rfc3339_utc(created));

  EXPECT_EQ(own_captures_to_seed(history, SaveFolders{{pictures}, {documents}}), std::vector<fs::path>{shot});
  // The same folder chosen by the user: its capture counts, the linked one still not.
  EXPECT_EQ(own_captures_to_seed(history, chosen({pictures, documents})), (std::vector<fs::path>{passport, shot}));
  // Its other name gone, the file is a capture like any other.
  ASSERT_EQ(::unlink(secret.c_str()), 0);
  EXPECT_EQ(own_captures_to_seed(history, chosen({pictures})), (std::vector<fs::path>{shot, linked}));
}
