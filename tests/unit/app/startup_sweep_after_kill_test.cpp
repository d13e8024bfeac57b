// A kill -9 at any step of a recording's save (here the recovery's own save, which
// shares every step with the finish of a live recording) leaves what the next
// start's sweep completes: exactly one saved file that plays, exactly one history
// entry, and no work folder or temporary file left.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "app/startup_sweep.h"
#include "core/test_kill_point.h"
#include "services/capture/file_exists_prompt.h"
#include "services/library/capture_history_store.h"
#include "services/screen_recording/recording_recovery.h"
#include "state/app_state.h"
#include "unit/temp_dir.h"

namespace pixtrove {
namespace {
namespace fs = std::filesystem;

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string command_output(const std::string& command) {
  std::string out;
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, p)) out += line;
    ::pclose(p);
  }
  return out;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  return names;
}

// How `body` (answering an exit code) ended in a child process: an instance that
// was killed, or that has ended by the next start. -1 when no child could be made.
template <typename Body>
int in_child(Body body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) ::_exit(body());
  int status = 0;
  return ::waitpid(child, &status, 0) == child ? status : -1;
}

// A 3-s recording (picture and sound) as a killed app leaves it.
class StartupSweepAfterKill : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* tmp = std::getenv("TMPDIR");
    original_tmp_ = new std::string(tmp ? tmp : "");
    made_ = new testing::TempDir;
    const std::string d = made_->path().string();
    ok_ = run("ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=30 -t 3 -c:v libx264 -preset "
              "veryfast -pix_fmt yuv420p -cluster_time_limit 1000 '" + d + "/intermediate.mkv'") &&
          run("ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 -f s16le -ac 2 '" + d +
              "/audio.pcm'") &&
          static_cast<bool>(write_recording_manifest(made_->path(), VideoExportPlan{}));
  }
  static void TearDownTestSuite() {
    delete made_;
    delete original_tmp_;
  }
  // The sweep takes its temporary folder from TMPDIR, as the app does; the test's
  // own folders are made in the usual one.
  void TearDown() override {
    if (original_tmp_->empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", original_tmp_->c_str(), 1);
  }

  void SetUp() override { ASSERT_TRUE(ok_) << "ffmpeg could not make the recording"; }

  // A fresh machine: temporary folder, save folder and history under `root`.
  void use(const testing::TempDir& root) {
    root_ = root.path();
    tmp_ = root_ / "tmp";
    saves_ = root_ / "saves";
    history_ = root_ / "capture-history.json";
    fs::create_directories(tmp_);
    fs::create_directories(saves_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    if (!app_state_registered()) register_app_state(std::make_unique<AppState>());
    app_state().current_settings.update([&](AppSettings& s) {
      s.video.saveLocationMode = "custom";
      s.video.customSavePath = saves_.string();
      s.video.useDateSubfolder = false;
    });
    app_state().capture_history_path.set(history_);
    app_state().history_entries.set({});
  }

  // Owner 1 with another start time: an instance that no longer runs.
  fs::path stale_work_folder() const {
    const fs::path work = tmp_ / "pixtrove-video-1-1-killed";
    fs::copy(made_->path(), work, fs::copy_options::recursive);
    const struct timeval old[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
    for (const auto& e : fs::directory_iterator(work)) ::utimes(e.path().c_str(), old);
    return work;
  }

  // What the restarted app reads of the history.
  void restart() {
    auto history = open_capture_history(history_);
    ASSERT_TRUE(history) << history.error().message();
    app_state().history_entries.set(std::move(*history));
  }

  static testing::TempDir* made_;
  static std::string* original_tmp_;
  static bool ok_;
  fs::path root_, tmp_, saves_, history_;
};
testing::TempDir* StartupSweepAfterKill::made_ = nullptr;
std::string* StartupSweepAfterKill::original_tmp_ = nullptr;
bool StartupSweepAfterKill::ok_ = false;

TEST_F(StartupSweepAfterKill, every_step_of_a_save_ends_in_one_file_and_one_entry) {
  // "" is a save that runs to its end; the others die at that step. A save folder on
  // a FUSE mount (no rename flags, no hard links) has the step of its own where an
  // empty file holds the name.
  const RefusedPlacement local{}, fuse{true, ENOSYS};
  const struct {
    const char* step;
    RefusedPlacement refused;
  } cases[] = {{"", local},          {"finish-written", local},     {"finish-journalled", local},
               {"finish-placed", local}, {"finish-entered", local}, {"", fuse},
               {"placement-reserved", fuse}, {"finish-placed", fuse}};
  for (const auto& [step, refused] : cases) {
    SCOPED_TRACE(std::string(step) + (refused.link_error ? " (FUSE)" : ""));
    TearDown();
    testing::TempDir root;
    use(root);
    const fs::path work = stale_work_folder();
    const int status = in_child([&] {
      refuse_placement_for_tests(refused);
      arm_kill_point(step);
      return recover_recording_folder(work).result == RecoveryResult::Saved ? 0 : 3;
    });
    if (*step) {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    restart();
    (void)sweep_left_behind_work();

    const std::vector<std::string> saved = names_in(saves_);
    ASSERT_EQ(saved.size(), 1u) << ::testing::PrintToString(saved);
    EXPECT_NE(saved[0][0], '.');
    const fs::path file = saves_ / saved[0];
    const auto entries = app_state().history_entries.read([](const CaptureHistoryStore& s) { return s.entries; });
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->path, file.string());
    auto stored = open_capture_history(history_);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->entries.size(), 1u);
    EXPECT_EQ(stored->entries[0]->path, file.string());
    EXPECT_TRUE(names_in(tmp_).empty()) << ::testing::PrintToString(names_in(tmp_));

    const std::string streams = command_output("ffprobe -v error -show_entries stream=codec_type,duration -of csv=p=0 '" +
                                               file.string() + "'");
    EXPECT_NE(streams.find("video,"), std::string::npos) << streams;
    EXPECT_NE(streams.find("audio,"), std::string::npos) << streams;
    const std::string duration =
        command_output("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file.string() + "'");
    ASSERT_FALSE(duration.empty());
    EXPECT_NEAR(std::stod(duration), 3.0, 0.05);
  }
}

// A finished recording that cannot take its name (the network share went away) is
// not deleted: it waits under its temporary name, its work folder with the journal,
// and the next start saves that very file.
TEST_F(StartupSweepAfterKill, a_finished_recording_that_cannot_take_its_name_is_saved_at_the_next_start) {
  testing::TempDir root;
  use(root);
  const fs::path work = stale_work_folder();
  // The failed save is an instance's that has ended by the next start.
  const int status = in_child([&] {
    refuse_placement_for_tests({true, ENOSYS, EIO});
    return recover_recording_folder(work).result == RecoveryResult::Kept ? 0 : 3;
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::vector<std::string> waiting = names_in(saves_);
  ASSERT_EQ(waiting.size(), 1u) << ::testing::PrintToString(waiting);
  EXPECT_TRUE(waiting[0].starts_with(".pixtrove-video-")) << waiting[0];
  struct stat finished {};
  ASSERT_EQ(::stat((saves_ / waiting[0]).c_str(), &finished), 0);
  EXPECT_TRUE(fs::exists(work / "saved.json"));

  restart();
  (void)sweep_left_behind_work();
  const std::vector<std::string> saved = names_in(saves_);
  ASSERT_EQ(saved.size(), 1u) << ::testing::PrintToString(saved);
  EXPECT_NE(saved[0][0], '.');
  struct stat now {};
  ASSERT_EQ(::stat((saves_ / saved[0]).c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, finished.st_ino) << "the finished file itself, not one made again";
  const auto entries = app_state().history_entries.read([](const CaptureHistoryStore& s) { return s.entries; });
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]->path, (saves_ / saved[0]).string());
  EXPECT_TRUE(names_in(tmp_).empty()) << ::testing::PrintToString(names_in(tmp_));
}

// Made as a killed app leaves it: `seconds` of picture and sound, its files long at rest.
fs::path stale_recording(const fs::path& work, int seconds, const std::string& video_codec) {
  fs::create_directories(work);
  const std::string d = work.string();
  const std::string t = std::to_string(seconds);
  if (!run("ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=30 -t " + t + " -c:v " + video_codec +
           " -cluster_time_limit 1000 '" + d + "/intermediate.mkv'") ||
      !run("ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t " + t + " -f s16le -ac 2 '" +
           d + "/audio.pcm'") ||
      !write_recording_manifest(work, VideoExportPlan{})) {
    return {};
  }
  const struct timeval old[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
  for (const auto& e : fs::directory_iterator(work)) ::utimes(e.path().c_str(), old);
  return work;
}

double seconds_of(const fs::path& file) {
  const std::string duration =
      command_output("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file.string() + "'");
  return duration.empty() ? -1 : std::stod(duration);
}

// A killed app's encoder still writes: half its file is on disk, long untouched, and
// the rest comes seconds later before it closes the file. The recording saved is the
// whole one, not the half that lay there when the sweep began.
TEST_F(StartupSweepAfterKill, a_video_still_held_open_by_its_encoder_is_saved_once_closed) {
  testing::TempDir root;
  use(root);
  const fs::path work = stale_work_folder();
  const fs::path video = work / "intermediate.mkv";
  const fs::path whole = root_ / "whole.mkv";
  fs::copy_file(video, whole);
  const std::uintmax_t half = fs::file_size(whole) / 2;
  fs::resize_file(video, half);
  const struct timeval old[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
  ::utimes(video.c_str(), old);
  const fs::path ready = root_ / "writer-ready";
  ASSERT_TRUE(run("(exec 3>>'" + video.string() + "'; : > '" + ready.string() + "'; sleep 3; tail -c +" +
                  std::to_string(half + 1) + " '" + whole.string() + "' >&3) &"));
  while (!fs::exists(ready)) ::usleep(10000);

  const RecoveryOutcome outcome = recover_recording_folder(work);
  ASSERT_EQ(outcome.result, RecoveryResult::Saved) << outcome.detail;
  EXPECT_NEAR(seconds_of(*outcome.saved), 3.0, 0.05);
}

// Several folders recovered together share FFmpeg runs: each file still holds its
// own recording, and a folder whose video cannot be copied into the file makes its
// shared run fail without costing the others their save.
TEST_F(StartupSweepAfterKill, folders_recovered_together_each_keep_their_own_recording) {
  const std::string h264 = "libx264 -preset veryfast -pix_fmt yuv420p";
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> folders;  // seconds, video codec
  };
  const Case cases[] = {
      {"all fit", {{2, h264}, {3, h264}, {4, h264}, {5, h264}, {1, h264}}},
      // A video codec that MP4 cannot take by stream copy fails the shared run;
      // alone it is re-encoded, as every finish does with it.
      // Enough folders that the unfit one shares a run with another.
      {"one unfit", {{2, h264}, {3, "huffyuv"}, {4, h264}, {5, h264}, {1, h264}, {2, h264}, {3, h264}, {1, h264}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    testing::TempDir root;
    use(root);
    std::vector<fs::path> work;
    for (std::size_t i = 0; i < c.folders.size(); ++i) {
      work.push_back(stale_recording(tmp_ / ("pixtrove-video-1-1-killed" + std::to_string(i)), c.folders[i].first,
                                     c.folders[i].second));
      ASSERT_FALSE(work.back().empty()) << "ffmpeg could not make the recording";
    }

    const std::vector<RecoveryOutcome> outcomes = recover_recording_folders(work);

    ASSERT_EQ(outcomes.size(), work.size());
    std::set<std::string> files;
    for (std::size_t i = 0; i < work.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(outcomes[i].result, RecoveryResult::Saved) << outcomes[i].detail;
      ASSERT_TRUE(outcomes[i].saved);
      files.insert(outcomes[i].saved->string());
      EXPECT_NEAR(seconds_of(*outcomes[i].saved), c.folders[i].first, 0.05);
      const std::string streams = command_output("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" +
                                                 outcomes[i].saved->string() + "'");
      EXPECT_NE(streams.find("video"), std::string::npos) << streams;
      EXPECT_NE(streams.find("audio"), std::string::npos) << streams;
      EXPECT_FALSE(fs::exists(work[i]));
    }
    EXPECT_EQ(files.size(), work.size());
    EXPECT_EQ(names_in(saves_).size(), work.size()) << ::testing::PrintToString(names_in(saves_));
    auto stored = open_capture_history(history_);
    ASSERT_TRUE(stored);
    std::set<std::string> entered;
    for (const auto& e : stored->entries) entered.insert(e->path);
    EXPECT_EQ(entered, files);
    EXPECT_EQ(stored->entries.size(), work.size());
  }
}

}  // namespace
}  // namespace pixtrove
