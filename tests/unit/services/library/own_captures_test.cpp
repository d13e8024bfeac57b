// The store of the files the app wrote itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "services/library/own_captures.h"
#include "unit/temp_dir.h"

using namespace pixtrove;
using pixtrove::testing::TempDir;
namespace fs = std::filesystem;

namespace {

struct StoreIn {
  explicit StoreIn(const fs::path& file) { set_own_captures_file(file); }
  ~StoreIn() { set_own_captures_file(std::nullopt); }
};

}  // namespace

TEST(OwnCaptures, the_same_file_at_the_same_path_only_and_kept_across_starts) {
  TempDir dir;
  const fs::path store = dir.path() / "data" / "own-captures.json";
  StoreIn in(store);
  const auto shot = dir.write("Shot.png", "x");
  const auto other = dir.write("other.png", "x");
  fs::create_symlink(other, dir.path() / "link.png");
  ::mkfifo((dir.path() / "pipe.png").c_str(), 0600);
  record_own_capture(shot);
  record_own_capture(dir.path() / "link.png");
  record_own_capture(dir.path() / "pipe.png");
  record_own_capture(dir.path() / "missing.png");
  record_own_capture("relative.png");

  EXPECT_TRUE(is_own_capture(shot.string()));
  EXPECT_FALSE(is_own_capture(other.string()));
  EXPECT_FALSE(is_own_capture((dir.path() / "link.png").string()));
  EXPECT_FALSE(is_own_capture((dir.path() / "pipe.png").string()));
  EXPECT_FALSE(is_own_capture((dir.path() / "." / "Shot.png").string()));  // compared as written
  EXPECT_EQ(fs::status(store).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  set_own_captures_file(store);  // as a new start reads it
  EXPECT_TRUE(is_own_capture(shot.string()));
  // Another file under the recorded name is not the app's, even where its inode
  // number comes back; nor is the file once changed in place.
  fs::rename(other, shot);
  EXPECT_FALSE(is_own_capture(shot.string()));
  const auto again = dir.write("again.png", "x");
  record_own_capture(again);
  fs::remove(again);
  std::ofstream(again) << "x";
  fs::last_write_time(again, fs::last_write_time(again) - std::chrono::seconds(5));
  EXPECT_FALSE(is_own_capture(again.string()));
  record_own_capture(shot);
  EXPECT_TRUE(is_own_capture(shot.string()));
  forget_own_capture(shot.string());
  set_own_captures_file(store);
  EXPECT_FALSE(is_own_capture(shot.string()));
}

TEST(OwnCaptures, a_damaged_or_linked_store_makes_no_file_the_apps) {
  TempDir dir;
  const auto shot = dir.write("Shot.png", "x");
  struct stat st {};
  ASSERT_EQ(::stat(shot.c_str(), &st), 0);
  const std::string record = "{\"files\":[{\"path\":\"" + shot.string() + "\",\"device\":" + std::to_string(st.st_dev) +
                             ",\"inode\":" + std::to_string(st.st_ino) + ",\"size\":1,\"mtimeNs\":" +
                             std::to_string(st.st_mtim.tv_sec * 1000000000ull + st.st_mtim.tv_nsec) + "}]}";
  const auto good = dir.write("good.json", record);
  {
    StoreIn in(good);
    EXPECT_TRUE(is_own_capture(shot.string()));
  }
  fs::create_symlink(good, dir.path() / "linked.json");
  const auto damaged = dir.write("damaged.json", record.substr(0, record.size() / 2));
  const auto wrong = dir.write("wrong.json", R"({"files":[{"path":5,"device":"a"}]})");
  for (const auto& file : {dir.path() / "linked.json", damaged, wrong, dir.path()}) {
    StoreIn in(file);
    EXPECT_FALSE(is_own_capture(shot.string())) << file;
  }
}

TEST(OwnCaptures, the_oldest_records_go_beyond_the_cap) {
  TempDir dir;
  StoreIn in(dir.path() / "own-captures.json");
  const auto first = dir.write("first.png", "x");
  record_own_capture(first);
  std::vector<fs::path> many;
  for (std::size_t i = 0; i < kOwnCapturesCap; ++i) many.push_back(dir.path() / ("f" + std::to_string(i)));
  for (const auto& file : many) std::ofstream(file) << "x";
  record_own_captures(many);
  EXPECT_FALSE(is_own_capture(first.string()));
  EXPECT_TRUE(is_own_capture(many.front().string()));
  EXPECT_TRUE(is_own_capture(many.back().string()));
  EXPECT_LT(fs::file_size(dir.path() / "own-captures.json"), 4u << 20);
}
