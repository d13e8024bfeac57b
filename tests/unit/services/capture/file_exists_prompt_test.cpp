// Free names, the configured actions, the prompt and its answers, taking a name
// without replacing what another save put there meanwhile, and "overwrite"
// replacing only what the judge calls the app's own.
#include "services/capture/file_exists_prompt.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "core/events.h"
#include "core/logging.h"
#include "core/owned_temporaries.h"
#include "core/test_kill_point.h"
#include "state/app_state.h"
#include "unit/services/settings/settings_test_support.h"

namespace pixtrove {
namespace {

namespace fs = std::filesystem;
using settings_test::ScopedEnv;
using settings_test::TempDir;
using settings_test::write_file;

// Collects "capture-file-exists-prompt" events (or another event's).
class PromptEvents {
 public:
  explicit PromptEvents(std::string name = "capture-file-exists-prompt") {
    id_ = listen_app_event(std::move(name), [this](const std::string& payload) {
      std::lock_guard lock(mutex_);
      payloads_.push_back(nlohmann::json::parse(payload));
      cv_.notify_all();
    });
  }
  ~PromptEvents() { unlisten_app_event(id_); }
  nlohmann::json next() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return payloads_.size() > taken_; });
    return payloads_.size() > taken_ ? payloads_[taken_++] : nlohmann::json();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return payloads_.size();
  }

 private:
  int id_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> payloads_;
  std::size_t taken_ = 0;
};

class FileExistsPrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!app_state_registered()) register_app_state(std::make_unique<AppState>());
    app_state().file_exists_prompt_pending.set(nullptr);
  }
  void TearDown() override { app_state().file_exists_prompt_pending.set(nullptr); }
  TempDir dir_;
};

TEST_F(FileExistsPrompt, numbered_free_names_and_the_last_resort) {
  const SaveTarget target{dir_.path(), "Shot", "png"};
  EXPECT_EQ(next_free_file_name(dir_.path(), "Shot", "png"), dir_.path() / "Shot.png");
  write_file(dir_.path() / "Shot.png", "x");
  write_file(dir_.path() / "Shot (2).png", "x");
  EXPECT_EQ(next_free_file_name(dir_.path(), "Shot", "png"), dir_.path() / "Shot (3).png");
  fs::create_directory(dir_.path() / "Shot (3).png");  // a folder counts as taken
  EXPECT_EQ(next_free_file_name(dir_.path(), "Shot", "png"), dir_.path() / "Shot (4).png");

  const fs::path crowded = dir_.path() / "crowded";
  fs::create_directory(crowded);
  write_file(crowded / "a.jpg", "x");
  for (int n = 2; n <= 9999; ++n) write_file(crowded / ("a (" + std::to_string(n) + ").jpg"), "");
  const std::string last = next_free_file_name(crowded, "a", "jpg").filename().string();
  EXPECT_TRUE(last.starts_with("a-") && last.ends_with(".jpg") && last.size() == 2 + 13 + 4) << last;
}

TEST_F(FileExistsPrompt, actions_on_an_existing_file) {
  write_file(dir_.path() / "Shot.png", "old");
  const SaveTarget target{dir_.path(), "Shot", "png"};
  struct Case {
    FileExistsAction action;
    std::optional<fs::path> path;
    bool replace;
  };
  const Case cases[] = {
      {FileExistsAction::Overwrite, dir_.path() / "Shot.png", true},
      {FileExistsAction::AppendNumber, dir_.path() / "Shot (2).png", false},
      {FileExistsAction::Skip, std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_target_path(target, c.action);
    ASSERT_TRUE(resolved.ok());
    ASSERT_EQ(resolved->has_value(), c.path.has_value());
    if (c.path) {
      EXPECT_EQ((*resolved)->path, *c.path);
      EXPECT_EQ((*resolved)->replace, c.replace);
    }
  }
  auto ask = apply_file_exists_action(target, FileExistsAction::Ask);
  ASSERT_FALSE(ask.ok());
  EXPECT_EQ(ask.error().message(), "internal: ask action not resolved");

  // A free planned path is taken whatever the action.
  const SaveTarget fresh{dir_.path(), "New", "png"};
  auto free = resolve_target_path(fresh, FileExistsAction::Skip);
  ASSERT_TRUE(free.ok() && free->has_value());
  EXPECT_EQ((*free)->path, dir_.path() / "New.png");
}

TEST_F(FileExistsPrompt, the_answer_with_its_id_trimmed_reaches_the_waiting_save) {
  write_file(dir_.path() / "Shot.png", "old");
  PromptEvents events;
  PromptEvents closed("capture-file-exists-prompt-closed");
  auto save = std::async(std::launch::async, [&] {
    return resolve_target_path({dir_.path(), "Shot", "png"}, FileExistsAction::Ask);
  });
  const nlohmann::json prompt = events.next();
  ASSERT_TRUE(prompt.is_object());
  EXPECT_EQ(prompt["fileName"], "Shot.png");
  const std::string id = prompt["requestId"];
  EXPECT_EQ(id.size(), 36u);

  // A second save that needs a prompt is skipped at once, without a prompt.
  write_file(dir_.path() / "Other.png", "old");
  auto second = resolve_target_path({dir_.path(), "Other", "png"}, FileExistsAction::Ask);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value());

  std::string shouting = id;
  for (char& c : shouting) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(answer_file_exists_prompt(shouting, FileExistsAction::Overwrite), FileExistsAnswer::RequestMismatch);
  EXPECT_EQ(answer_file_exists_prompt(" " + id + "\n", FileExistsAction::AppendNumber), FileExistsAnswer::Accepted);
  EXPECT_EQ(answer_file_exists_prompt(id, FileExistsAction::Skip), FileExistsAnswer::NoPending);

  auto resolved = save.get();
  ASSERT_TRUE(resolved.ok() && resolved->has_value());
  EXPECT_EQ((*resolved)->path, dir_.path() / "Shot (2).png");
  EXPECT_EQ(events.count(), 1u);
  EXPECT_EQ(closed.count(), 0u);  // answered, so nothing to close
  EXPECT_EQ(app_state().file_exists_prompt_pending.get(), nullptr);
}

// The time-out ends the prompt as "skip" and tells the pages which prompt closed;
// the late answer to it finds nothing to answer.
TEST_F(FileExistsPrompt, an_unanswered_prompt_ends_as_skip_and_is_closed_on_the_pages) {
  ScopedEnv env;
  env.set("PIXTROVE_TEST_FILE_EXISTS_TIMEOUT_MS", "200");
  write_file(dir_.path() / "Shot.png", "old");
  PromptEvents prompts;
  PromptEvents closed("capture-file-exists-prompt-closed");
  auto resolved = resolve_target_path({dir_.path(), "Shot", "png"}, FileExistsAction::Ask);
  ASSERT_TRUE(resolved.ok());
  EXPECT_FALSE(resolved->has_value());
  EXPECT_EQ(app_state().file_exists_prompt_pending.get(), nullptr);
  const std::string id = prompts.next()["requestId"];
  EXPECT_EQ(closed.next(), (nlohmann::json{{"requestId", id}}));
  EXPECT_EQ(answer_file_exists_prompt(id, FileExistsAction::Overwrite), FileExistsAnswer::NoPending);
  EXPECT_EQ(closed.count(), 1u);
}

TEST_F(FileExistsPrompt, a_free_name_taken_meanwhile_is_never_replaced) {
  const SaveTarget target{dir_.path(), "Shot", "png"};
  const TargetPath planned{dir_.path() / "Shot.png", false};
  write_file(dir_.path() / "Shot.png", "other save");  // arrived after the name was found free
  const fs::path temp = dir_.path() / ".tmp1";
  write_file(temp, "mine");
  auto placed = place_file(temp, planned, target);
  ASSERT_TRUE(placed.ok());
  EXPECT_EQ(*placed, dir_.path() / "Shot (2).png");
  EXPECT_EQ(settings_test::read_file(dir_.path() / "Shot.png"), "other save");
  EXPECT_EQ(settings_test::read_file(*placed), "mine");
  EXPECT_FALSE(fs::exists(temp));

  // "overwrite" of a file the judge calls the app's own renames over it.
  set_overwrite_judge([](const fs::path&, const struct stat&) { return true; });
  write_file(temp, "replacement");
  auto replaced = place_file(temp, {dir_.path() / "Shot.png", true}, target);
  set_overwrite_judge(nullptr);
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(*replaced, dir_.path() / "Shot.png");
  EXPECT_EQ(settings_test::read_file(dir_.path() / "Shot.png"), "replacement");
}

// The judge is asked about the file found at the moment of placing, not when the
// path was planned (a prompt or an encode may lie between); what it does not call
// the app's own stays, and the file takes the next free name.
TEST_F(FileExistsPrompt, overwrite_replaces_only_what_the_judge_calls_the_apps_own_when_placing) {
  struct stat own {};  // the one file the fake judge calls the app's own
  const OverwriteJudge judge = [&](const fs::path&, const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_dev == own.st_dev && st.st_ino == own.st_ino;
  };
  enum class Found { Own, Users, OwnThenUsers, OwnThenGone };
  const struct {
    const char* what;
    Found found;
    bool judge_installed;
    const char* placed;
    const char* at_planned;
  } cases[] = {
      {"own capture", Found::Own, true, "beach.jpg", "new"},
      {"own capture, no judge installed", Found::Own, false, "beach (2).jpg", "old"},
      {"file of the user", Found::Users, true, "beach (2).jpg", "photo"},
      {"own when planned, the user's when placed", Found::OwnThenUsers, true, "beach (2).jpg", "photo"},
      {"own when planned, gone when placed", Found::OwnThenGone, true, "beach.jpg", "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir_.path() / c.what;
    fs::create_directory(folder);
    const SaveTarget target{folder, "beach", "jpg"};
    const fs::path planned = target.planned_path();
    write_file(planned, c.found == Found::Users ? "photo" : "old");
    own = {};
    if (c.found != Found::Users) {
      ASSERT_EQ(::stat(planned.c_str(), &own), 0);
    }
    auto asked = resolve_target_path(target, FileExistsAction::Overwrite);
    ASSERT_TRUE(asked.ok() && asked->has_value());
    ASSERT_TRUE((*asked)->replace);
    if (c.found == Found::OwnThenUsers) {
      write_file(folder / "photo", "photo");  // made while the old one exists: another inode
      fs::rename(folder / "photo", planned);
    }
    if (c.found == Found::OwnThenGone) fs::remove(planned);

    set_overwrite_judge(c.judge_installed ? judge : nullptr);
    write_file(folder / ".tmp", "new");
    auto placed = place_file(folder / ".tmp", **asked, target);
    set_overwrite_judge(nullptr);
    ASSERT_TRUE(placed.ok()) << placed.error().message();
    EXPECT_EQ(placed->filename(), c.placed);
    EXPECT_EQ(settings_test::read_file(planned), c.at_planned);
    EXPECT_EQ(settings_test::read_file(*placed), "new");
    EXPECT_EQ(kept_existing_file(**asked, *placed), *placed != planned ? std::optional(planned) : std::nullopt);
  }
}

// Refused at the planned name (the user's photo), "overwrite" takes the first
// numbered name that is free or holds what the judge, asked when placing, calls the
// app's own; so its next capture replaces the numbered one instead of adding one.
// A free name found by "append_number" is never put over anything.
TEST_F(FileExistsPrompt, a_refused_overwrite_takes_the_first_numbered_name_free_or_the_apps_own) {
  std::set<fs::path> own;  // the files the fake judge calls the app's own
  const OverwriteJudge judge = [&](const fs::path& path, const struct stat& st) {
    return S_ISREG(st.st_mode) && own.contains(path);
  };
  const struct {
    const char* what;
    std::vector<std::pair<const char*, bool>> numbered;  // from "beach (2).jpg" on: own or the user's
    bool replace;
    bool judge_installed;
    const char* placed;
  } cases[] = {
      {"nothing numbered yet", {}, true, true, "beach (2).jpg"},
      {"own numbered capture", {{"beach (2).jpg", true}}, true, true, "beach (2).jpg"},
      {"the user's, then own", {{"beach (2).jpg", false}, {"beach (3).jpg", true}}, true, true, "beach (3).jpg"},
      {"the user's, then free", {{"beach (2).jpg", false}, {"beach (4).jpg", true}}, true, true, "beach (3).jpg"},
      {"own numbered capture, no judge installed", {{"beach (2).jpg", true}}, true, false, "beach (3).jpg"},
      {"own numbered capture, a free name asked for", {{"beach (2).jpg", true}}, false, true, "beach (3).jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir_.path() / c.what;
    fs::create_directory(folder);
    const SaveTarget target{folder, "beach", "jpg"};
    write_file(target.planned_path(), "photo");
    own.clear();
    for (const auto& [name, is_own] : c.numbered) {
      write_file(folder / name, is_own ? "old capture" : "photo");
      if (is_own) own.insert(folder / name);
    }
    set_overwrite_judge(c.judge_installed ? judge : nullptr);
    write_file(folder / ".tmp", "new");
    auto placed = place_file(folder / ".tmp", {target.planned_path(), c.replace}, target);
    set_overwrite_judge(nullptr);
    ASSERT_TRUE(placed.ok()) << placed.error().message();
    EXPECT_EQ(placed->filename(), c.placed);
    EXPECT_EQ(settings_test::read_file(*placed), "new");
    EXPECT_EQ(settings_test::read_file(target.planned_path()), "photo");
    for (const auto& [name, is_own] : c.numbered) {
      if (name == std::string(c.placed)) continue;
      EXPECT_EQ(settings_test::read_file(folder / name), is_own ? "old capture" : "photo");
    }
    EXPECT_FALSE(fs::exists(folder / ".tmp"));
  }
}

// A name found taken moves the save forward in its series only: after the asked
// name come the numbers after it, never a name before it, where an earlier capture
// of the series (one the judge would let go) or a free name may be. A recording
// asked to be "Rec (2).mp4" (its pattern's own number) that finds the user's file
// there must not replace "Rec.mp4". A path that is none of the series' names is
// followed by the whole series.
TEST_F(FileExistsPrompt, a_name_found_taken_moves_forward_in_its_series_only) {
  std::set<fs::path> own;  // the files the fake judge calls the app's own
  const OverwriteJudge judge = [&](const fs::path& path, const struct stat& st) {
    return S_ISREG(st.st_mode) && own.contains(path);
  };
  const struct {
    const char* what;
    const char* asked;
    bool replace;
    std::vector<std::pair<const char*, bool>> files;  // own capture or the user's
    const char* placed;
  } cases[] = {
      {"numbered, an own capture before it", "Rec (2).mp4", true, {{"Rec.mp4", true}, {"Rec (2).mp4", false}},
       "Rec (3).mp4"},
      {"numbered, the user's after it, then own",
       "Rec (2).mp4",
       true,
       {{"Rec.mp4", true}, {"Rec (2).mp4", false}, {"Rec (3).mp4", false}, {"Rec (4).mp4", true}},
       "Rec (4).mp4"},
      {"numbered, free names before it", "Rec (5).mp4", true, {{"Rec (5).mp4", false}}, "Rec (6).mp4"},
      {"numbered, found free and lost meanwhile", "Rec (2).mp4", false, {{"Rec (2).mp4", false}}, "Rec (3).mp4"},
      {"not numbered", "Rec.mp4", true, {{"Rec.mp4", false}, {"Rec (2).mp4", true}}, "Rec (2).mp4"},
      {"none of the series' names", "Clip.mp4", true, {{"Clip.mp4", false}, {"Rec.mp4", false}}, "Rec (2).mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir_.path() / c.what;
    fs::create_directory(folder);
    const SaveTarget target{folder, "Rec", "mp4"};  // as save_target_of gives it for "Rec (N).mp4"
    own.clear();
    for (const auto& [name, is_own] : c.files) {
      write_file(folder / name, is_own ? std::string("old capture ") + name : std::string("the user's ") + name);
      if (is_own) own.insert(folder / name);
    }
    set_overwrite_judge(judge);
    write_file(folder / ".tmp", "new");
    auto placed = place_file(folder / ".tmp", {folder / c.asked, c.replace}, target);
    set_overwrite_judge(nullptr);
    ASSERT_TRUE(placed.ok()) << placed.error().message();
    EXPECT_EQ(placed->filename().string(), c.placed);
    EXPECT_EQ(settings_test::read_file(*placed), "new");
    std::set<std::string> names{c.placed};
    for (const auto& [name, is_own] : c.files) {
      if (name == std::string(c.placed)) continue;
      names.insert(name);
      EXPECT_EQ(settings_test::read_file(folder / name),
                is_own ? std::string("old capture ") + name : std::string("the user's ") + name)
          << name;
    }
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.insert(entry.path().filename().string());
    EXPECT_EQ(found, names);
  }
}

// The file replaced is the very file judged, at the planned name and at every
// numbered one: what another program puts there after the judge and before the
// rename (writing beside and renaming over, as an editor or a sync client saves) or
// an own capture edited in place meanwhile is kept, and the capture takes the next
// name. Nothing intervening, the judged capture is replaced and nothing is left at
// the temporary name; one gone meanwhile leaves its name free.
// What a placement's seams are set to, undone on every way out of a test.
struct PlacementSeams {
  explicit PlacementSeams(RefusedPlacement refused) { refuse_placement_for_tests(refused); }
  ~PlacementSeams() {
    refuse_placement_for_tests({});
    set_placement_step_hook(nullptr);
    set_overwrite_judge(nullptr);
  }
};

// The file systems a save folder may be on, by what they refuse: a local one; NFS,
// without the rename flags; the FUSE mounts of network shares and cloud drives
// (gvfs, rclone), without the flags and without hard links, each way they say so.
struct FileSystem {
  const char* what;
  RefusedPlacement refused;
  bool reserves() const { return refused.link_error != 0; }
};
const FileSystem kFileSystems[] = {
    {"", {}},
    {", without the rename flags", {true, 0}},
    {", without the rename flags or links (ENOSYS)", {true, ENOSYS}},
    {", without the rename flags or links (EPERM)", {true, EPERM}},
    {", without the rename flags or links (EOPNOTSUPP)", {true, EOPNOTSUPP}},
};

// Runs `body` with a folder of its own on each of those file systems.
template <typename Body>
void on_each_file_system(const fs::path& root, const std::string& what, Body body) {
  int n = 0;
  for (const FileSystem& file_system : kFileSystems) {
    SCOPED_TRACE(what + file_system.what);
    const PlacementSeams seams(file_system.refused);
    const fs::path folder = root / (what + " " + std::to_string(++n));
    fs::create_directory(folder);
    body(folder, file_system);
  }
}

std::map<std::string, std::string> folder_contents(const fs::path& folder) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : fs::directory_iterator(folder)) {
    contents[entry.path().filename().string()] = settings_test::read_file(entry.path());
  }
  return contents;
}

// Every step of the placement, on each file system: the judged name ends
// with the new capture only when it still held the judged file, and at every step a
// kill could come, nothing but the new capture lies under the temporary name, whose
// leftovers a later start removes.
TEST_F(FileExistsPrompt, overwrite_replaces_only_the_very_file_judged) {
  enum class Meanwhile { Nothing, RenamedOver, Edited, EditedAside, Removed };
  const struct {
    const char* what;
    std::vector<const char*> users;  // the user's files before the judged one, refused
    const char* judged;              // the own capture the judge lets go
    Meanwhile meanwhile;             // just before the judge answers
    const char* placed;
    const char* at_judged;  // what the judged name holds at the end
  } cases[] = {
      {"nothing intervenes", {}, "Shot.png", Meanwhile::Nothing, "Shot.png", "new"},
      {"nothing intervenes, numbered", {"Shot.png"}, "Shot (2).png", Meanwhile::Nothing, "Shot (2).png", "new"},
      {"renamed over at the planned name", {}, "Shot.png", Meanwhile::RenamedOver, "Shot (2).png", "the user's"},
      {"renamed over at a numbered name",
       {"Shot.png", "Shot (2).png"},
       "Shot (3).png",
       Meanwhile::RenamedOver,
       "Shot (4).png",
       "the user's"},
      {"edited in place", {}, "Shot.png", Meanwhile::Edited, "Shot (2).png", "old capture, drawn over"},
      {"edited while aside", {}, "Shot.png", Meanwhile::EditedAside, "Shot (2).png", "old capture, drawn over"},
      {"removed", {}, "Shot.png", Meanwhile::Removed, "Shot.png", "new"},
  };
  for (const auto& c : cases) {
    on_each_file_system(dir_.path(), c.what, [&](const fs::path& folder, const FileSystem& file_system) {
      const SaveTarget target{folder, "Shot", "png"};
      for (const char* name : c.users) write_file(folder / name, "photo");
      const fs::path judged = folder / c.judged;
      write_file(judged, "old capture");
      int asked = 0;
      set_overwrite_judge([&](const fs::path& path, const struct stat&) {
        if (path != judged) return false;
        ++asked;
        switch (c.meanwhile) {
          case Meanwhile::Nothing:
          case Meanwhile::EditedAside: break;
          case Meanwhile::RenamedOver:
            write_file(folder / "beside", "the user's");
            fs::rename(folder / "beside", judged);
            break;
          case Meanwhile::Edited: std::ofstream(judged, std::ios::app) << ", drawn over"; break;
          case Meanwhile::Removed: fs::remove(judged); break;
        }
        return true;
      });
      std::vector<std::string> steps;
      set_placement_step_hook([&](std::string_view step, const fs::path&) {
        steps.emplace_back(step);
        if (c.meanwhile == Meanwhile::EditedAside && step == "aside") {
          for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().filename().string().find(".kept-") != std::string::npos) {
              std::ofstream(entry.path(), std::ios::app) << ", drawn over";
            }
          }
        }
        for (const auto& [name, content] : folder_contents(folder)) {
          if (name.starts_with(".") && !name.starts_with(".pixtrove-reservation-")) {
            EXPECT_EQ(content, "new") << "at " << step << ", under " << name;
          }
        }
      });
      const fs::path temp = folder / ".tmp";
      write_file(temp, "new");
      auto placed = place_file(temp, {target.planned_path(), true}, target);
      ASSERT_TRUE(placed.ok()) << placed.error().message();
      EXPECT_EQ(asked, 1);
      // Without the rename flags a file changed since the judge is seen before anything moves.
      const bool seen_first = file_system.refused.rename_flags &&
                              (c.meanwhile == Meanwhile::RenamedOver || c.meanwhile == Meanwhile::Edited);
      EXPECT_FALSE(steps.empty() && c.meanwhile != Meanwhile::Removed && !seen_first)
          << "no step of the replacing road was taken";
      EXPECT_EQ(placed->filename().string(), c.placed);
      EXPECT_EQ(settings_test::read_file(*placed), "new");
      EXPECT_EQ(settings_test::read_file(judged), c.at_judged);
      std::set<std::string> names{c.judged, c.placed};
      for (const char* name : c.users) {
        names.insert(name);
        EXPECT_EQ(settings_test::read_file(folder / name), "photo") << name;
      }
      std::set<std::string> found;  // no leftover at the temporary name, nothing kept aside
      for (const auto& [name, content] : folder_contents(folder)) found.insert(name);
      EXPECT_EQ(found, names);
    });
  }
}

// A free name is taken, and a taken one moves the save to the next number, on each
// file system; where the name is held by an empty file first, a file another program
// renames onto it meanwhile stays, and the save takes the next number.
TEST_F(FileExistsPrompt, a_free_name_or_the_next_number_is_taken_on_every_file_system) {
  on_each_file_system(dir_.path(), "names", [&](const fs::path& folder, const FileSystem& file_system) {
    const SaveTarget target{folder, "Shot", "png"};
    std::vector<std::string> steps;
    set_placement_step_hook([&](std::string_view step, const fs::path& candidate) {
      steps.push_back(std::string(step) + " " + candidate.filename().string());
      if (candidate.filename() == "Shot (3).png") {
        write_file(folder / "beside", "the user's");
        fs::rename(folder / "beside", candidate);
      }
    });
    const auto place = [&](const char* content) {
      write_file(folder / ".tmp", content);
      return place_file(folder / ".tmp", {target.planned_path(), false}, target);
    };
    auto first = place("first");
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(first->filename(), "Shot.png");
    write_file(folder / "Shot (2).png", "photo");
    auto second = place("second");
    ASSERT_TRUE(second.ok()) << second.error().message();

    std::map<std::string, std::string> expected{{"Shot.png", "first"}, {"Shot (2).png", "photo"}};
    std::vector<std::string> expected_steps;
    if (file_system.reserves()) {
      EXPECT_EQ(second->filename(), "Shot (4).png");
      expected["Shot (3).png"] = "the user's";
      expected["Shot (4).png"] = "second";
      expected_steps = {"reserved Shot.png", "reserved Shot (3).png", "reserved Shot (4).png"};
    } else {
      EXPECT_EQ(second->filename(), "Shot (3).png");
      expected["Shot (3).png"] = "second";
    }
    EXPECT_EQ(folder_contents(folder), expected) << "no empty file, no record, nothing at the temporary name";
    EXPECT_EQ(steps, expected_steps);
  });
}

// A kill while an empty file holds the name for the save leaves that file and its
// record; the next start's sweep removes both (never while their owner runs), and
// the name is free for the save again.
TEST_F(FileExistsPrompt, a_name_held_for_a_save_killed_meanwhile_is_free_after_the_next_start) {
  const PlacementSeams seams({true, ENOSYS});
  const SaveTarget target{dir_.path(), "Shot", "png"};
  write_file(dir_.path() / ".tmp", "new");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    arm_kill_point("placement-reserved");
    (void)place_file(dir_.path() / ".tmp", {target.planned_path(), false}, target);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  std::map<std::string, std::string> left = folder_contents(dir_.path());
  ASSERT_EQ(left.size(), 3u) << ::testing::PrintToString(left);
  EXPECT_EQ(left["Shot.png"], "");
  EXPECT_EQ(left[".tmp"], "new");
  static constexpr OwnedKind kReservations[] = {OwnedKind::Reservation};
  (void)sweep_owned_temporaries(dir_.path(), kReservations, [](const platform::ProcessIdentity&) { return true; });
  EXPECT_EQ(folder_contents(dir_.path()), left) << "the owner runs: nothing is touched";
  (void)sweep_owned_temporaries(dir_.path(), kReservations);
  EXPECT_EQ(folder_contents(dir_.path()), (std::map<std::string, std::string>{{".tmp", "new"}}));

  auto placed = place_file(dir_.path() / ".tmp", {target.planned_path(), false}, target);
  ASSERT_TRUE(placed.ok()) << placed.error().message();
  EXPECT_EQ(*placed, target.planned_path());
}

// A stem of 300 bytes, of one-byte and of three-byte characters: every name a save
// makes of it (the planned one, the numbered and timed ones, the kept name of an
// overwrite) is shortened to 255 bytes at a character boundary, and each is taken.
TEST_F(FileExistsPrompt, every_name_a_save_makes_fits_the_file_system) {
  for (const std::string character : {"a", "\u20ac"}) {
    SCOPED_TRACE(character);
    const fs::path folder = dir_.path() / std::to_string(character.size());
    fs::create_directory(folder);
    std::string stem;
    while (stem.size() < 300) stem += character;
    const SaveTarget target{folder, stem, "png"};
    const auto fits = [&](const fs::path& path, std::string_view suffix_start) {
      const std::string name = path.filename().string();
      EXPECT_LE(name.size(), kMaxFileNameBytes) << name;
      EXPECT_GT(name.size(), kMaxFileNameBytes - 3 - character.size()) << "shortened no more than needed: " << name;
      const auto end = name.find(suffix_start, 0);
      ASSERT_NE(end, std::string::npos) << name;
      EXPECT_EQ(end % character.size(), 0u) << "cut inside a character: " << name;
      EXPECT_EQ(name.substr(0, end), stem.substr(0, end)) << name;
      EXPECT_TRUE(name.ends_with(".png")) << name;
    };
    const fs::path planned = target.planned_path();
    fits(planned, ".png");
    const auto place = [&](const TargetPath& where, const char* content) {
      write_file(folder / ".tmp", content);
      return place_file(folder / ".tmp", where, target);
    };
    auto first = place({planned, false}, "first");
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(*first, planned);

    auto numbered = resolve_target_path(target, FileExistsAction::AppendNumber);
    ASSERT_TRUE(numbered.ok() && numbered->has_value());
    fits((*numbered)->path, " (2).png");
    auto second = place(**numbered, "second");
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ(*second, (*numbered)->path);

    std::vector<fs::path> kept;
    set_overwrite_judge([&](const fs::path& path, const struct stat&) { return path == planned; });
    set_placement_step_hook([&](std::string_view step, const fs::path&) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        if (step == "aside" && entry.path().filename().string().find(".kept-") != std::string::npos) {
          kept.push_back(entry.path());
        }
      }
    });
    auto replaced = place({planned, true}, "third");
    set_overwrite_judge(nullptr);
    set_placement_step_hook(nullptr);
    ASSERT_TRUE(replaced.ok()) << replaced.error().message();
    EXPECT_EQ(*replaced, planned);
    EXPECT_EQ(settings_test::read_file(planned), "third");
    ASSERT_EQ(kept.size(), 1u);
    fits(kept[0], ".kept-");
    EXPECT_EQ(folder_contents(folder).size(), 2u);

    for (int n = 3; n <= 9999; ++n) {
      write_file(folder / fitted_file_name(stem, " (" + std::to_string(n) + ")", ".png"), "");
    }
    const fs::path timed = next_free_file_name(folder, stem, "png");
    fits(timed, "-");
    auto last = place({timed, false}, "last");
    ASSERT_TRUE(last.ok()) << last.error().message();
    EXPECT_EQ(*last, timed);
  }
  // A name no file can have is not free.
  EXPECT_TRUE(path_is_taken(dir_.path() / std::string(300, 'a')));
}

// A file that cannot be put back, since yet another file took the name while it was
// aside, stays at its kept name beside the capture (never under a name of the
// app's that a clean-up takes), and the log says where; so does the app's own
// judged capture when a file arrives before the new one takes its name.
TEST_F(FileExistsPrompt, a_file_that_cannot_be_put_back_keeps_its_kept_name) {
  const struct {
    const char* what;
    bool renamed_over;  // the user's file renamed onto the judged name after the judge
    const char* kept;   // what the kept name holds at the end
  } cases[] = {
      {"the user's file, renamed over the judged one", true, "the user's"},
      {"the judged capture itself", false, "old capture"},
  };
  for (const auto& c : cases) {
    on_each_file_system(dir_.path(), c.what, [&](const fs::path& folder, const FileSystem& file_system) {
      const SaveTarget target{folder, "Shot", "png"};
      const fs::path planned = target.planned_path();
      write_file(planned, "old capture");
      set_overwrite_judge([&](const fs::path& path, const struct stat&) {
        if (c.renamed_over && path == planned) {
          write_file(folder / "beside", "the user's");
          fs::rename(folder / "beside", planned);
        }
        return path == planned;
      });
      set_placement_step_hook([&](std::string_view step, const fs::path& candidate) {
        if (step == "aside" && candidate == planned) write_file(planned, "an arrival");
      });
      write_file(folder / ".tmp", "new");
      log::init("info", "never");
      ::testing::internal::CaptureStderr();
      auto placed = place_file(folder / ".tmp", {planned, true}, target);
      const std::string logged = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(placed.ok()) << placed.error().message();
      EXPECT_EQ(placed->filename(), "Shot (2).png");
      std::map<std::string, std::string> contents = folder_contents(folder);
      if (file_system.refused.rename_flags && c.renamed_over) {
        // Without the rename flags the user's file is seen before it is moved at all.
        EXPECT_EQ(contents, (std::map<std::string, std::string>{{"Shot.png", "the user's"}, {"Shot (2).png", "new"}}));
        return;
      }
      EXPECT_EQ(contents["Shot (2).png"], "new");
      EXPECT_EQ(contents["Shot.png"], "an arrival");
      contents.erase("Shot (2).png");
      contents.erase("Shot.png");
      ASSERT_EQ(contents.size(), 1u) << "the file kept aside, and nothing else";
      const auto& [kept, content] = *contents.begin();
      EXPECT_TRUE(kept.starts_with("Shot.kept-") && kept.ends_with("Z.png")) << kept;
      EXPECT_EQ(content, c.kept);
      EXPECT_NE(logged.find("could not be put back"), std::string::npos) << logged;
      EXPECT_NE(logged.find("it is kept as " + (folder / kept).string()), std::string::npos) << logged;
    });
  }
}

// The names a placement passed over are logged in one line with the one it took
// (the judge, asked for each, logs nothing); a placement that passed over none
// logs nothing.
TEST_F(FileExistsPrompt, the_names_passed_over_are_logged_once) {
  const SaveTarget target{dir_.path(), "beach", "jpg"};
  set_overwrite_judge([](const fs::path&, const struct stat&) { return false; });
  auto placed_logging = [&](const char* content) {
    write_file(dir_.path() / ".tmp", content);
    log::init("info", "never");
    ::testing::internal::CaptureStderr();
    auto placed = place_file(dir_.path() / ".tmp", {target.planned_path(), true}, target);
    std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(placed.ok());
    return text;
  };
  EXPECT_EQ(placed_logging("first"), "");
  const std::string one = placed_logging("second");
  EXPECT_NE(one.find("beach (2).jpg taken: beach.jpg holds a file that was kept"), std::string::npos) << one;
  for (int n = 3; n <= 5; ++n) placed_logging("more");
  const std::string many = placed_logging("sixth");
  set_overwrite_judge(nullptr);
  EXPECT_EQ(std::count(many.begin(), many.end(), '\n'), 1) << many;
  EXPECT_NE(many.find("beach (6).jpg taken: 5 names hold files that were kept, beach.jpg … beach (5).jpg"),
            std::string::npos)
      << many;
}

TEST_F(FileExistsPrompt, a_numbered_name_lost_meanwhile_moves_on_to_the_next_number) {
  // Two saves found "Rec (2)" free at once; the later one takes "Rec (3)".
  write_file(dir_.path() / "Rec.mp4", "first");
  write_file(dir_.path() / "Rec (2).mp4", "second");
  const fs::path temp = dir_.path() / ".tmp2";
  write_file(temp, "third");
  auto placed = place_file(temp, {dir_.path() / "Rec (2).mp4", false}, save_target_of(dir_.path() / "Rec (2).mp4"));
  ASSERT_TRUE(placed.ok());
  EXPECT_EQ(*placed, dir_.path() / "Rec (3).mp4");

  const struct {
    const char* path;
    const char* stem;
    const char* extension;
  } cases[] = {
      {"/v/Rec (12).mp4", "Rec", "mp4"},   {"/v/Rec (1).mp4", "Rec (1)", "mp4"}, {"/v/Rec (02).mp4", "Rec (02)", "mp4"},
      {"/v/Rec (x).mp4", "Rec (x)", "mp4"}, {"/v/Rec ().mp4", "Rec ()", "mp4"},  {"/v/(2).mkv", "(2)", "mkv"},
      {"/v/Download (3)", "Download", ""},
  };
  for (const auto& c : cases) {
    const SaveTarget t = save_target_of(c.path);
    EXPECT_EQ(t.folder, fs::path("/v")) << c.path;
    EXPECT_EQ(t.stem, c.stem) << c.path;
    EXPECT_EQ(t.extension, c.extension) << c.path;
  }
}

TEST_F(FileExistsPrompt, a_recording_path_follows_its_save_block) {
  RecordingSaveSettings block;
  block.saveLocationMode = "custom";
  block.customSavePath = "  " + dir_.path().string() + "  ";
  block.useDateSubfolder = false;
  block.fileNamePattern = "clip";
  block.fileExistsAction = "overwrite";
  auto first = resolve_video_output_path(block, "mp4");
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ((*first)->path, dir_.path() / "clip.mp4");
  write_file(dir_.path() / "clip.mp4", "x");
  auto again = resolve_video_output_path(block, "mp4");
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ((*again)->path, dir_.path() / "clip.mp4");
  EXPECT_TRUE((*again)->replace);
  block.fileExistsAction = "skip";
  auto skipped = resolve_video_output_path(block, "mp4");
  ASSERT_TRUE(skipped.ok());
  EXPECT_FALSE(skipped->has_value());
}

}  // namespace
}  // namespace pixtrove
