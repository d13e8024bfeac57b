// The store of the files the app wrote itself.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <algorithm>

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
  const auto private_file = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(fs::status(fs::path(store.string() + ".log")).permissions() & fs::perms::all, private_file);

  set_own_captures_file(store);  // as a new start reads it
  (void)open_own_captures_at_start({});
  EXPECT_EQ(fs::status(store).permissions() & fs::perms::all, private_file);
  EXPECT_FALSE(fs::exists(store.string() + ".log"));  // folded into the store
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
  set_own_captures_file(dir.path() / "own-captures.json");
  (void)open_own_captures_at_start({});
  EXPECT_LT(fs::file_size(dir.path() / "own-captures.json"), 4u << 20);
  EXPECT_FALSE(is_own_capture(first.string()));
  EXPECT_TRUE(is_own_capture(many.front().string()));
}

namespace {

std::string record_line(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return {};
  return "{\"path\":\"" + file.string() + "\",\"device\":" + std::to_string(st.st_dev) +
         ",\"inode\":" + std::to_string(st.st_ino) + ",\"size\":" + std::to_string(st.st_size) + ",\"mtimeNs\":" +
         std::to_string(st.st_mtim.tv_sec * 1000000000ull + st.st_mtim.tv_nsec) + "}";
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// No descriptor can be opened while it lives: every read fails as with a busy system.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    struct rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &tight);
  }
  ~NoDescriptorsLeft() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  struct rlimit saved_ {};
};

}  // namespace

// A kill can cut the last line of the log short: the lines before it stand, and the
// next run's first record starts a line of its own.
TEST(OwnCaptures, a_log_cut_short_keeps_every_whole_line) {
  TempDir dir;
  const fs::path store = dir.path() / "own-captures.json";
  const auto old = dir.write("old.png", "o"), first = dir.write("first.png", "1"), second = dir.write("second.png", "2");
  const auto later = dir.write("later.png", "3");
  // A store of the previous version (no log, no version mark) beside the log.
  dir.write("own-captures.json", "{\"files\":[" + record_line(old) + "]}");
  const std::string torn = record_line(later);
  dir.write("own-captures.json.log", record_line(first) + "\nnot json\n" + record_line(second) + "\n" +
                                         torn.substr(0, torn.size() / 2));
  StoreIn in(store);
  for (const auto& file : {old, first, second}) EXPECT_TRUE(is_own_capture(file.string())) << file;
  EXPECT_FALSE(is_own_capture(later.string()));
  record_own_capture(later);
  set_own_captures_file(store);
  for (const auto& file : {old, first, second, later}) EXPECT_TRUE(is_own_capture(file.string())) << file;
}

// The store is written whole only at the start (and by a task of its own), never
// larger than its reader takes: the oldest records give way.
TEST(OwnCaptures, a_fold_keeps_the_store_within_what_its_reader_takes) {
  TempDir dir;
  const fs::path store = dir.path() / "own-captures.json";
  // Records of long paths (no file needs to exist to be read back): 3900 in the
  // store, 500 newer ones in its log, more than one store of the cap can hold.
  const std::string long_folder = "/" + std::string(3900, 'f') + "/";
  const auto path_of = [&](int i) { return long_folder + std::to_string(i) + ".png"; };
  const auto item_of = [&](int i) {
    return "{\"path\":\"" + path_of(i) + "\",\"device\":1,\"inode\":" + std::to_string(i) + ",\"size\":1,\"mtimeNs\":1}";
  };
  const auto stat_of = [](int i) {
    struct stat st {};
    st.st_dev = 1;
    st.st_ino = static_cast<ino_t>(i);
    st.st_size = 1;
    st.st_mtim.tv_nsec = 1;
    return st;
  };
  std::string files, log;
  for (int i = 0; i < 3900; ++i) files += (i > 0 ? "," : "") + item_of(i);
  for (int i = 3900; i < 4400; ++i) log += item_of(i) + "\n";
  dir.write("own-captures.json", "{\"version\":2,\"files\":[" + files + "]}");
  dir.write("own-captures.json.log", log);
  ASSERT_LT(fs::file_size(store), kOwnCapturesMaxFileBytes);
  ASSERT_GT(fs::file_size(store) + log.size(), kOwnCapturesMaxFileBytes);
  StoreIn in(store);
  const auto opening = open_own_captures_at_start([] { return std::vector<fs::path>{}; });
  EXPECT_FALSE(opening.set_aside);
  EXPECT_LE(fs::file_size(store), kOwnCapturesMaxFileBytes);
  EXPECT_FALSE(fs::exists(store.string() + ".log"));
  set_own_captures_file(store);
  for (int i : {4399, 3900, 1000}) EXPECT_TRUE(is_own_capture(path_of(i), stat_of(i))) << i;
  EXPECT_FALSE(is_own_capture(path_of(0), stat_of(0)));
}

// What the start does with the store it finds: seed one that is absent, from an
// earlier version or damaged (kept beside, byte for byte); leave one that cannot be
// read just now as it is, unseeded and unfolded.
TEST(OwnCaptures, the_start_seeds_an_unseeded_store_and_sets_a_damaged_one_aside) {
  TempDir dir;
  const auto kept = dir.write("kept.png", "k"), seeded = dir.write("seeded.png", "s");
  const std::string sound = "{\"version\":2,\"files\":[" + record_line(kept) + "]}";
  struct Case {
    const char* what;
    std::function<void(const fs::path& data)> prepare;
    bool seed_asked, kept_own, seeded_own, set_aside;
  };
  const Case cases[] = {
      {"absent", [](const fs::path&) {}, true, false, true, false},
      {"sound", [&](const fs::path& d) { std::ofstream(d / "own-captures.json") << sound; }, false, true, false, false},
      {"of the previous version",
       [&](const fs::path& d) { std::ofstream(d / "own-captures.json") << "{\"files\":[" + record_line(kept) + "]}"; },
       true, true, true, false},
      {"not JSON", [](const fs::path& d) { std::ofstream(d / "own-captures.json") << "{\"files\":[{"; }, true, false,
       true, true},
      {"a FIFO", [](const fs::path& d) { ::mkfifo((d / "own-captures.json").c_str(), 0600); }, true, false, true, true},
      {"a sound store beside a log that is a folder",
       [&](const fs::path& d) {
         std::ofstream(d / "own-captures.json") << sound;
         fs::create_directory(d / "own-captures.json.log");
       },
       true, true, true, true},
  };
  for (const auto& c : cases) {
    TempDir data;
    c.prepare(data.path());
    StoreIn in(data.path() / "own-captures.json");
    bool asked = false;
    const auto opening = open_own_captures_at_start([&] {
      asked = true;
      return std::vector<fs::path>{seeded, dir.path() / "missing.png"};
    });
    EXPECT_EQ(asked, c.seed_asked) << c.what;
    EXPECT_EQ(opening.set_aside, c.set_aside) << c.what;
    EXPECT_EQ(opening.seeded, c.seed_asked ? 1u : 0u) << c.what;
    set_own_captures_file(data.path() / "own-captures.json");  // as the next start reads it
    EXPECT_EQ(is_own_capture(kept.string()), c.kept_own) << c.what;
    EXPECT_EQ(is_own_capture(seeded.string()), c.seeded_own) << c.what;
    const auto after = names_in(data.path());
    const auto aside = std::ranges::count_if(after, [](const std::string& n) { return n.find(".damaged-") != std::string::npos; });
    EXPECT_EQ(aside, c.set_aside ? 1 : 0) << c.what;
    if (std::string(c.what) == "not JSON") {
      const auto name = *std::ranges::find_if(after, [](const std::string& n) { return n.find(".damaged-") != std::string::npos; });
      EXPECT_EQ(pixtrove::testing::read_all(data.path() / name), "{\"files\":[{");
    }
  }
  // A store that cannot be read for now is neither seeded nor written over.
  TempDir data;
  const fs::path store = data.write("own-captures.json", sound);
  StoreIn in(store);
  bool asked = false;
  OwnCapturesOpening opening;
  {
    NoDescriptorsLeft busy;
    opening = open_own_captures_at_start([&] {
      asked = true;
      return std::vector<fs::path>{seeded};
    });
  }
  EXPECT_TRUE(opening.unreadable);
  EXPECT_FALSE(asked);
  EXPECT_EQ(pixtrove::testing::read_all(store), sound);
  EXPECT_EQ(names_in(data.path()), std::vector<std::string>{"own-captures.json"});
}

// A long run's log is folded by a task of its own; what it held stays recorded.
TEST(OwnCaptures, a_grown_log_is_folded_off_the_road) {
  TempDir dir;
  const fs::path store = dir.path() / "own-captures.json";
  const fs::path log = store.string() + ".log";
  StoreIn in(store);
  (void)open_own_captures_at_start({});
  std::vector<fs::path> many;
  for (int i = 0; i < 12000; ++i) many.push_back(dir.write("capture-" + std::to_string(i) + ".png", "x"));
  record_own_captures(many);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline &&
         (fs::exists(store.string() + ".log.old") || fs::file_size(store) < (1u << 20))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(fs::file_size(store), 1u << 20);
  EXPECT_FALSE(fs::exists(store.string() + ".log.old"));
  record_own_capture(many.front());  // after the fold: into a new log
  EXPECT_LT(fs::file_size(log), 4096u);
  set_own_captures_file(store);
  EXPECT_TRUE(is_own_capture(many.front().string()));
  EXPECT_TRUE(is_own_capture(many.back().string()));
}
