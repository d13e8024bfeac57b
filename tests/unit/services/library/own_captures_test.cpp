// The store of the files the app wrote itself.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>
#include <algorithm>

#include "core/test_kill_point.h"
#include "services/library/capture_history_store.h"
#include "services/library/own_captures.h"
#include "state/app_state.h"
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

namespace {

std::vector<fs::path> files_in(const fs::path& folder, const std::string& prefix, std::size_t count) {
  fs::create_directories(folder);
  std::vector<fs::path> files;
  files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    files.push_back(folder / (prefix + std::to_string(i) + ".png"));
    std::ofstream(files.back()) << "x";
  }
  return files;
}

void set_history_of(const std::vector<fs::path>& files) {
  if (!app_state_registered()) register_app_state(std::make_unique<AppState>());
  CaptureHistoryStore history;
  for (const auto& file : files) {
    history.entries.push_back(std::make_shared<const CaptureEntry>(new_capture_entry(file.string(), "region")));
  }
  app_state().history_entries.set(std::move(history));
}

HistoryPaths paths_of(const std::vector<fs::path>& files) {
  HistoryPaths paths;
  for (const auto& file : files) paths.insert(file.string());
  return paths;
}

}  // namespace

// Beyond the count cap, records of paths the history no longer names give way first,
// oldest first; only then the oldest of the rest. The history is the current one
// during the run, the one an import brings for its own batch, and the one the start
// read at the start (before which nothing is shed). A capture recorded at the cap is
// not the first to go for want of its entry, which follows the record.
TEST(OwnCaptures, beyond_the_cap_unnamed_records_go_first_then_the_oldest) {
  TempDir dir;
  // In the order recorded: two the history may name, two it never does, the rest, and
  // a capture whose entry is not made yet.
  const auto named = files_in(dir.path() / "named", "a", 2), unnamed = files_in(dir.path() / "unnamed", "u", 2);
  const auto many = files_in(dir.path() / "many", "m", kOwnCapturesCap - 1);
  const auto late = dir.write("late.png", "x");
  enum class Names { CurrentHistory, ImportsHistory, AtTheStart };
  struct Case {
    const char* what;
    Names how;
    std::vector<fs::path> history;
    std::vector<fs::path> gone, kept;
  };
  std::vector<fs::path> everything = named;
  everything.insert(everything.end(), unnamed.begin(), unnamed.end());
  everything.insert(everything.end(), many.begin(), many.end());
  const std::vector<fs::path> first_unnamed = {unnamed[0], unnamed[1], many[0], many[1]};
  const std::vector<fs::path> named_kept = {named[0], named[1], many[2], many.back(), late};
  const Case cases[] = {
      {"the history names the oldest", Names::CurrentHistory, named, first_unnamed, named_kept},
      {"the import's history names the oldest", Names::ImportsHistory, named, first_unnamed, named_kept},
      {"the start's history names the oldest", Names::AtTheStart, named, first_unnamed, named_kept},
      {"the history names none", Names::CurrentHistory, {}, {named[0], named[1], unnamed[0], unnamed[1]},
       {many[0], late}},
      {"the history names all", Names::CurrentHistory, everything, {named[0], named[1], unnamed[0], unnamed[1]},
       {many[0], late}},
  };
  for (const auto& c : cases) {
    TempDir data;
    const fs::path store = data.path() / "own-captures.json";
    StoreIn in(store);
    set_history_of(c.how == Names::CurrentHistory ? c.history : std::vector<fs::path>{});
    const HistoryPaths history = paths_of(c.history);
    if (c.how != Names::AtTheStart) (void)open_own_captures_at_start({});
    // Each capture's entry follows its record; the history may drop it later.
    const auto capture = [](const fs::path& file) {
      record_own_capture(file);
      own_capture_entry_made(file.string());
    };
    for (const auto& file : named) capture(file);
    for (const auto& file : unnamed) capture(file);
    if (c.how == Names::ImportsHistory) {
      record_own_captures(many, &history);
    } else {
      for (const auto& file : many) capture(file);
    }
    if (c.how == Names::AtTheStart) {
      // Recorded before the start opened the store (an import the start finished):
      // nothing went yet, the start sheds by the history it read.
      for (const auto& file : c.gone) EXPECT_TRUE(is_own_capture(file.string())) << c.what << ": " << file;
      (void)open_own_captures_at_start({}, history);
    }
    set_history_of(c.history);  // as the import or the start then sets it
    record_own_capture(late);
    auto with_late = c.history;
    with_late.push_back(late);
    set_history_of(with_late);  // its entry follows
    for (int start = 0; start < 2; ++start) {
      for (const auto& file : c.gone) EXPECT_FALSE(is_own_capture(file.string())) << c.what << ": " << file;
      for (const auto& file : c.kept) EXPECT_TRUE(is_own_capture(file.string())) << c.what << ": " << file;
      set_own_captures_file(store);  // and again as the next start reads it
      (void)open_own_captures_at_start({}, paths_of(with_late));
    }
    EXPECT_LT(fs::file_size(store), 4u << 20) << c.what;
  }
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

namespace {

// Records of long paths whose files need not exist to be read back: record i names
// path_of(i) with the file stat_of(i).
std::string path_of(std::size_t i) { return "/" + std::string(3900, 'f') + "/" + std::to_string(i) + ".png"; }

struct stat stat_of(std::size_t i) {
  struct stat st {};
  st.st_dev = 1;
  st.st_ino = static_cast<ino_t>(i);
  st.st_size = 1;
  st.st_mtim.tv_nsec = 1;
  return st;
}

}  // namespace

// The store is written whole only at the start (and by a task of its own), never
// larger than its reader takes: records give way as beyond the count cap, those of
// paths the history does not name first.
TEST(OwnCaptures, a_fold_keeps_the_store_within_what_its_reader_takes) {
  // 3900 records in the store, 500 newer ones in its log, more than one store of the
  // cap can hold.
  const auto item_of = [&](int i) {
    return "{\"path\":\"" + path_of(i) + "\",\"device\":1,\"inode\":" + std::to_string(i) + ",\"size\":1,\"mtimeNs\":1}";
  };
  std::string files, log;
  for (int i = 0; i < 3900; ++i) files += (i > 0 ? "," : "") + item_of(i);
  for (int i = 3900; i < 4400; ++i) log += item_of(i) + "\n";
  struct Case {
    const char* what;
    std::vector<int> named, kept, gone;
  };
  const Case cases[] = {
      {"the history names none of them", {}, {4399, 3900, 1000}, {0}},
      {"the history names the oldest", {0, 1, 2, 4399}, {0, 1, 2, 4399, 3900, 1000}, {3, 10}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path store = dir.write("own-captures.json", "{\"version\":2,\"files\":[" + files + "]}");
    dir.write("own-captures.json.log", log);
    ASSERT_LT(fs::file_size(store), kOwnCapturesMaxFileBytes);
    ASSERT_GT(fs::file_size(store) + log.size(), kOwnCapturesMaxFileBytes);
    HistoryPaths named;
    for (int i : c.named) named.insert(path_of(i));
    StoreIn in(store);
    const auto opening = open_own_captures_at_start([] { return std::vector<fs::path>{}; }, named);
    EXPECT_FALSE(opening.set_aside);
    EXPECT_LE(fs::file_size(store), kOwnCapturesMaxFileBytes);
    EXPECT_FALSE(fs::exists(store.string() + ".log"));
    set_own_captures_file(store);
    for (int i : c.kept) EXPECT_TRUE(is_own_capture(path_of(i), stat_of(i))) << c.what << ": " << i;
    for (int i : c.gone) EXPECT_FALSE(is_own_capture(path_of(i), stat_of(i))) << c.what << ": " << i;
  }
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

namespace {

// Lines of a log that earlier records filled (their content is no record).
std::string log_filler(std::uint64_t bytes) {
  const std::string line = "{\"pad\":\"" + std::string(1000, 'p') + "\"}\n";
  std::string out;
  out.reserve(bytes);
  while (out.size() + line.size() <= bytes) out += line;
  return out;
}

// Paths several hundred bytes long, as an import's nested folders make them.
fs::path deep_folder(const fs::path& root) {
  const std::string name(200, 'd');
  return root / name / name / name;
}

void expect_within_the_cap(const std::vector<fs::path>& files) {
  for (const auto& file : files) {
    if (fs::exists(file)) EXPECT_LE(fs::file_size(file), kOwnCapturesMaxFileBytes) << file;
  }
}

std::size_t own_among(const std::vector<fs::path>& files) {
  const auto own = [](const fs::path& file) { return is_own_capture(file.string()); };
  return static_cast<std::size_t>(std::ranges::count_if(files, own));
}

}  // namespace

// A batch whose lines do not fit what is left of the log (an import of long paths)
// never takes a log past what its reader accepts: the log is folded on the way, the
// rest of the batch reaching the next log before the store is written, so a kill
// between the log's move and the store's write loses none of it.
TEST(OwnCaptures, a_batch_too_big_for_the_log_is_folded_on_the_way_and_survives_a_kill) {
  TempDir dir;
  const auto batch = files_in(deep_folder(dir.path()), "b", 6400);
  for (const bool killed : {false, true}) {
    TempDir data;
    const fs::path store = data.path() / "own-captures.json";
    const fs::path log = store.string() + ".log", moved = store.string() + ".log.old";
    StoreIn in(store);
    (void)open_own_captures_at_start({});
    std::ofstream(log) << log_filler(12u << 20);  // three quarters full
    if (killed) {
      EXPECT_EXIT(
          {
            arm_kill_point("own-captures-fold");
            record_own_captures(batch);
            std::_Exit(0);
          },
          ::testing::KilledBySignal(SIGKILL), "");
      EXPECT_TRUE(fs::exists(moved));
    } else {
      record_own_captures(batch);
      EXPECT_FALSE(fs::exists(moved));
      EXPECT_EQ(own_among(batch), batch.size());
    }
    expect_within_the_cap({log, moved});
    set_own_captures_file(store);  // a fresh start
    EXPECT_FALSE(open_own_captures_at_start({}).set_aside) << killed;
    EXPECT_EQ(own_among(batch), batch.size()) << killed;
    expect_within_the_cap({store});
  }
}

// A fold that could not write the store leaves its moved log for the next fold, which
// writes the store from the records (they hold both logs), lets the moved log go and
// then folds the log too: no failure stops the folds of the run.
TEST(OwnCaptures, a_failed_fold_or_a_moved_log_left_behind_does_not_stop_later_folds) {
  TempDir dir;
  const auto first = files_in(deep_folder(dir.path()), "f", 300);
  const auto second = files_in(dir.path() / "second", "s", 12000);
  TempDir data;
  const fs::path store = data.path() / "own-captures.json";
  const fs::path log = store.string() + ".log", moved = store.string() + ".log.old";
  StoreIn in(store);
  (void)open_own_captures_at_start({});
  // A folder in the store's place: writing it fails.
  fs::remove(store);
  fs::create_directories(store / "in the way");
  std::ofstream(log) << log_filler(kOwnCapturesMaxFileBytes - (100u << 10));
  record_own_captures(first);
  EXPECT_TRUE(fs::exists(moved));
  expect_within_the_cap({log, moved});

  fs::remove_all(store);
  record_own_captures(second);  // the log passes the fold's mark
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto folded = [&] {
    return !fs::exists(moved) && fs::is_regular_file(store) && (!fs::exists(log) || fs::file_size(log) < (1u << 20));
  };
  while (std::chrono::steady_clock::now() < deadline && !folded()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(folded());
  EXPECT_EQ(own_among(first), first.size());
  EXPECT_EQ(own_among(second), second.size());
  set_own_captures_file(store);  // a fresh start
  EXPECT_FALSE(open_own_captures_at_start({}).set_aside);
  EXPECT_EQ(own_among(first), first.size());
  EXPECT_EQ(own_among(second), second.size());
}

// A fold that finds the store at its byte cap sheds by the history it read when it
// started; a capture recorded meanwhile, whose entry follows, is not what goes. And
// what the store left out leaves memory too, so the next start finds what the run had.
TEST(OwnCaptures, a_fresh_capture_is_kept_when_a_fold_finds_the_store_at_its_byte_cap) {
  TempDir dir;
  const fs::path fresh = files_in(deep_folder(dir.path()), "fresh", 1).front();
  const auto item_of = [](const std::string& path, std::size_t inode) {
    return "{\"device\":1,\"inode\":" + std::to_string(inode) + ",\"mtimeNs\":1,\"path\":\"" + path + "\",\"size\":1}";
  };
  // Records the history names, up to a few hundred bytes short of what the store
  // holds (as a fold counts its text): the fresh capture's record does not fit.
  const std::uint64_t room = kOwnCapturesMaxFileBytes - 300;
  std::uint64_t total = 64;
  std::string files;
  std::vector<fs::path> history;
  for (std::size_t i = 0;; ++i) {
    std::string path = path_of(i);
    if (total + item_of(path, i).size() + 2 > room) {
      // The last one takes what is left.
      const std::size_t base = item_of("/.png", i).size() + 2;
      if (total + base >= room) break;
      path = "/" + std::string(room - total - base, 'g') + ".png";
    }
    const std::string item = item_of(path, i);
    files += (files.empty() ? "\n" : ",\n") + item;
    total += item.size() + 2;
    history.push_back(path);
  }
  ASSERT_GT(total + fresh.string().size() + 100, kOwnCapturesMaxFileBytes);
  const std::size_t count = history.size();

  TempDir data;
  const fs::path store = data.write("own-captures.json", "{\"version\":2,\"files\":[" + files + "\n]}\n");
  const fs::path log = store.string() + ".log", moved = store.string() + ".log.old";
  StoreIn in(store);
  set_history_of(history);
  (void)open_own_captures_at_start({}, paths_of(history));
  std::ofstream(log) << log_filler(1u << 20);  // the next record starts a fold
  record_own_capture(fresh);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline && (fs::exists(log) || fs::exists(moved))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(fs::exists(moved));
  EXPECT_LE(fs::file_size(store), kOwnCapturesMaxFileBytes);
  history.push_back(fresh);
  set_history_of(history);  // the fresh capture's entry, made after the fold began
  own_capture_entry_made(fresh.string());

  const auto own_now = [&] {
    std::vector<bool> own;
    for (std::size_t i = 0; i < count; ++i) own.push_back(is_own_capture(history[i].string(), stat_of(i)));
    own.push_back(is_own_capture(fresh.string()));
    return own;
  };
  const std::vector<bool> in_the_run = own_now();
  EXPECT_TRUE(in_the_run.back());
  EXPECT_FALSE(in_the_run.front());  // the oldest gave way for it
  EXPECT_TRUE(in_the_run[1]);
  set_own_captures_file(store);  // a fresh start
  EXPECT_FALSE(open_own_captures_at_start({}, paths_of(history)).set_aside);
  EXPECT_EQ(own_now(), in_the_run);
}
