// Which of the history's files an unseeded ownership store takes as the app's own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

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
// every link resolved (so a linked Pictures folder counts), whose ending and bytes
// agree, last changed when its entry was made.
TEST(OwnCapturesSeed, only_untouched_captures_of_their_type_in_a_save_folder_are_seeded) {
  TempDir home;
  const fs::path disk = home.path() / "disk", pictures = home.path() / "Pictures", videos = home.path() / "Videos";
  const fs::path documents = home.path() / "Documents";
  for (const auto& folder : {disk / "Pictures", videos / "2026-01", documents}) fs::create_directories(folder);
  fs::create_directory_symlink(disk / "Pictures", pictures);  // Pictures on a second disk
  fs::create_directory_symlink(documents, pictures / "linked-out");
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
  };
  CaptureHistoryStore history;
  std::vector<fs::path> expected;
  const auto add_entry = [&](const fs::path& path, std::string created_at) {
    CaptureEntry entry = new_capture_entry(path.string(), "region");
    entry.createdAt = std::move(created_at);
    history.entries.push_back(std::make_shared<const CaptureEntry>(std::move(entry)));
  };
  for (const auto& c : cases) {
    home.write(fs::relative(c.path, home.path()).string(), c.content);
    set_modified(c.path, created + c.modified_after);
    add_entry(c.path, rfc3339_utc(created));
    if (c.seeded) expected.push_back(c.path);
  }
  // A link in the save folder to a capture elsewhere, a missing file, a folder, a
  // time that cannot be read, a relative path.
  const auto elsewhere = home.write("Documents/family.png", kPng);
  set_modified(elsewhere, created - std::chrono::minutes(5));
  fs::create_symlink(elsewhere, pictures / "family.png");
  add_entry(pictures / "family.png", rfc3339_utc(created));
  add_entry(pictures / "gone.png", rfc3339_utc(created));
  fs::create_directory(pictures / "folder.png");
  add_entry(pictures / "folder.png", rfc3339_utc(created));
  const auto undated = home.write("Pictures/undated.png", kPng);
  set_modified(undated, created - std::chrono::minutes(5));
  add_entry(undated, "sometime");
  add_entry("Pictures/Shot.png", rfc3339_utc(created));

  const std::vector<fs::path> folders = {pictures, videos};
  EXPECT_EQ(own_captures_to_seed(history, folders), expected);
  EXPECT_TRUE(own_captures_to_seed(history, std::vector<fs::path>{home.path() / "none"}).empty());
}
