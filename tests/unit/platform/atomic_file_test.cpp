#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pixtrove::platform::IfExists;
using pixtrove::platform::write_file_atomically;

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("atomic-file-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  // Only the target itself: no temporary file stays behind.
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  fs::path dir_;
};

TEST_F(AtomicFile, each_choice_for_an_existing_file_gives_its_content_mode_and_answer) {
  struct Case {
    const char* name;
    IfExists if_exists;
    mode_t mode;
    fs::perms existing;
    bool ok;
    const char* content;
    mode_t final_mode;
  } cases[] = {
      {"replace", IfExists::Replace, 0600, fs::perms::owner_read | fs::perms::owner_write, true, "new", 0600},
      {"replace read-only", IfExists::Replace, 0600, fs::perms::owner_read, true, "new", 0600},
      {"unless read-only, writable", IfExists::ReplaceUnlessReadOnly, 0644,
       fs::perms::owner_read | fs::perms::owner_write, true, "new", 0644},
      {"unless read-only, read-only", IfExists::ReplaceUnlessReadOnly, 0600, fs::perms::owner_read, false, "old",
       0400},
      {"keep", IfExists::Keep, 0600, fs::perms::owner_read | fs::perms::owner_write, true, "old", 0600},
  };
  for (const auto& c : cases) {
    const fs::path file = dir_ / "store.json";
    fs::remove(file);
    std::ofstream(file) << "old";
    fs::permissions(file, c.existing);
    const auto status = write_file_atomically(file, "new", c.if_exists, c.mode);
    EXPECT_EQ(status.ok(), c.ok) << c.name;
    if (!status.ok()) {
      EXPECT_EQ(status.error().detail(), "Permission denied") << c.name;
    }
    EXPECT_EQ(read_all(file), c.content) << c.name;
    EXPECT_EQ(mode_of(file), c.final_mode) << c.name;
    EXPECT_EQ(entries(), 1u) << c.name;
  }
}

TEST_F(AtomicFile, a_new_file_gets_the_mode_whatever_the_umask_and_a_missing_folder_is_an_error) {
  const mode_t old_mask = ::umask(0077);
  EXPECT_TRUE(write_file_atomically(dir_ / "entry.desktop", "x", IfExists::Replace, 0644).ok());
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dir_ / "entry.desktop"), 0644u);
  EXPECT_TRUE(write_file_atomically(dir_ / "key", "k", IfExists::Keep).ok());
  EXPECT_EQ(mode_of(dir_ / "key"), 0600u);

  const auto missing = write_file_atomically(dir_ / "no" / "file", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().detail(), "No such file or directory");
}

// Writes of one file at once take turns: a kill in the middle of them would leave at
// most one temporary file of it (settings saves applying their side effects at once
// left one per save beside the autostart entry).
TEST_F(AtomicFile, writes_of_one_file_at_once_have_one_temporary_file_at_a_time) {
  const fs::path file = dir_ / "pixtrove.desktop";
  const std::string content(256 << 10, 'x');
  std::atomic<bool> done{false};
  std::size_t most = 0;
  std::thread watcher([&] {
    while (!done) {
      std::size_t temporaries = 0;
      std::error_code ec;
      for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with(".pixtrove.desktop.")) ++temporaries;
      }
      most = std::max(most, temporaries);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 6; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 15; ++i) EXPECT_TRUE(write_file_atomically(file, content, IfExists::Replace, 0644).ok());
    });
  }
  for (auto& writer : writers) writer.join();
  done = true;
  watcher.join();
  EXPECT_LE(most, 1u);
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(read_all(file), content);
}

}  // namespace
