/*
 * Runs the thumbnail cache's load and save against real files, with a new temporary folder for
 * each test. Load reports no errors: it answers the stored text, or "{}" when the path holds
 * nothing it will read. Save answers a status, so the failure tests look at that status and then
 * at what is left on disk. Both treat the cache as opaque text, which is why plain words pass
 * through unchanged.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "services/library/thumbnail_cache.h"
#include "unit/temp_dir.h"

using pixtrove::load_thumbnail_cache;
using pixtrove::save_thumbnail_cache;
using pixtrove::testing::read_all;
using pixtrove::testing::TempDir;

TEST(ThumbnailCache, load_answers_the_text_as_stored_or_an_empty_object) {
  TempDir dir;
  auto path = dir.path() / "thumbnails-cache.json";
  EXPECT_EQ(load_thumbnail_cache(path), "{}");  // first start

  dir.write("thumbnails-cache.json", "not json at all");
  EXPECT_EQ(load_thumbnail_cache(path), "not json at all");

  // The byte 0xFF occurs in no valid UTF-8 text. The hex escape ends at the backslash that follows
  // it.
  dir.write("thumbnails-cache.json", "{\"a\":\"\xff\"}");
  EXPECT_EQ(load_thumbnail_cache(path), "{}");  // not UTF-8

  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(load_thumbnail_cache(path), "{}");
}

TEST(ThumbnailCache, save_replaces_the_whole_file) {
  TempDir dir;
  auto path = dir.path() / "thumbnails-cache.json";
  // The first text is longer than the second, so a save that overwrote without truncating would
  // leave a tail of x behind.
  ASSERT_TRUE(save_thumbnail_cache(path, R"({"long":"xxxxxxxxxxxxxxxxxxxxxxxx"})").ok());
  ASSERT_TRUE(save_thumbnail_cache(path, R"({"a":1})").ok());
  EXPECT_EQ(load_thumbnail_cache(path), R"({"a":1})");

  // An empty file is not a missing one: it loads as "", not as "{}".
  ASSERT_TRUE(save_thumbnail_cache(path, "").ok());
  EXPECT_EQ(load_thumbnail_cache(path), "");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST(ThumbnailCache, save_recreates_a_deleted_data_folder_privately) {
  TempDir dir;
  auto data = dir.path() / "config" / "pixtrove-app-client";
  auto path = data / "thumbnails-cache.json";
  ASSERT_TRUE(save_thumbnail_cache(path, "{}").ok());
  EXPECT_EQ(read_all(path), "{}");
  struct stat info {};
  ASSERT_EQ(::stat(data.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(ThumbnailCache, save_failure_carries_the_system_text) {
  TempDir dir;
  // A file where the folder should be: nothing can be created below it.
  dir.write("blocker", "x");
  auto saved = save_thumbnail_cache(dir.path() / "blocker" / "thumbnails-cache.json", "{}");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message(), "Not a directory");

  if (::geteuid() != 0) {  // root writes through any file mode
    // Replacing a file by rename needs write permission on the folder only, so this case requires
    // save to respect the file's own mode as well.
    auto path = dir.write("thumbnails-cache.json", "old");
    std::filesystem::permissions(path, std::filesystem::perms::owner_read);
    auto denied = save_thumbnail_cache(path, "new");
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().message(), "Permission denied");
    EXPECT_EQ(read_all(path), "old");
  }
}

TEST(ThumbnailCache, concurrent_saves_leave_one_whole_snapshot) {
  TempDir dir;
  auto path = dir.path() / "thumbnails-cache.json";
  std::vector<std::string> snapshots;
  // Lengths run from 20000 to 35000 and letters from a to p, so a mixture of two writers matches
  // no snapshot.
  for (int i = 0; i < 16; ++i) snapshots.push_back(std::string(20000 + i * 1000, static_cast<char>('a' + i)));
  std::vector<std::thread> writers;
  for (const auto& snapshot : snapshots) {
    writers.emplace_back([&path, &snapshot] { EXPECT_TRUE(save_thumbnail_cache(path, snapshot).ok()); });
  }
  for (auto& writer : writers) writer.join();
  std::string stored = read_all(path);
  EXPECT_NE(std::find(snapshots.begin(), snapshots.end(), stored), snapshots.end());
}

// A FIFO or a device in the cache's place must not hold a pool thread for ever.
TEST(ThumbnailCache, load_never_blocks_on_what_is_not_a_regular_file) {
  TempDir dir;
  auto path = dir.path() / "thumbnails-cache.json";
  // A plain open for reading would wait here until some writer opened the FIFO, and none does.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(load_thumbnail_cache(path), "{}");
  std::filesystem::remove(path);
  std::filesystem::create_symlink("/dev/zero", path);
  EXPECT_EQ(load_thumbnail_cache(path), "{}");
  // Nor is another file read through a link in the cache's place.
  std::filesystem::remove(path);
  // The target is a regular file with valid JSON, so only the link itself can be the reason for
  // "{}".
  std::filesystem::create_symlink(dir.write("elsewhere.txt", "{\"secret\":1}"), path);
  EXPECT_EQ(load_thumbnail_cache(path), "{}");
}

// A cache of the reader's size is written and read back; one byte more is refused and
// the earlier cache stays.
TEST(ThumbnailCache, the_writer_stops_where_the_reader_does) {
  TempDir dir;
  auto path = dir.path() / "thumbnails-cache.json";
  // The 8 bytes are the six before the x's and the two after them, which makes exactly 67108864.
  const std::string largest = "{\"a\":\"" + std::string(64 * 1024 * 1024 - 8, 'x') + "\"}";
  ASSERT_EQ(largest.size(), 64u * 1024 * 1024);
  ASSERT_TRUE(save_thumbnail_cache(path, largest).ok());
  EXPECT_EQ(load_thumbnail_cache(path).size(), largest.size());
  EXPECT_FALSE(save_thumbnail_cache(path, largest + " ").ok());
  EXPECT_EQ(load_thumbnail_cache(path).size(), largest.size());
}
