#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "platform/atomic_file.h"
#include "services/settings/settings_store.h"
#include "unit/services/settings/settings_test_support.h"

extern char** environ;

using namespace pixtrove;
using namespace settings_test;

namespace {

// Starts the saving child with its standard output on a pipe; answers its process id
// (0 when it could not start) and the pipe's reading end.
pid_t spawn_saver(char** argv, int* output) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return 0;
  }
  *output = out[0];
  return child;
}

}  // namespace

// A child saves in a loop and is killed without warning at random moments; every
// time, the file it leaves must load whole, as one of the records it wrote.
TEST(SettingsCrash, a_save_killed_at_any_moment_leaves_a_whole_file) {
  TempDir dir;
  const auto path = dir.path() / "data" / "settings.json";
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 15000);
  std::string helper = PIXTROVE_SETTINGS_SAVE_LOOP;
  std::string path_arg = path.string();
  char* argv[] = {helper.data(), path_arg.data(), nullptr};

  constexpr int kRuns = 300;
  for (int run = 0; run < kRuns; ++run) {
    // The kill comes at a random moment after the child's first save, however slowly
    // a loaded machine starts it.
    int saved_output = -1;
    const pid_t child = spawn_saver(argv, &saved_output);
    ASSERT_GT(child, 0);
    char first_save = 0;
    const auto got = ::read(saved_output, &first_save, 1);
    ::close(saved_output);
    ASSERT_EQ(got, 1) << "the child ended before its first save";
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
    auto loaded = load_settings_file(path);
    ASSERT_TRUE(loaded.ok()) << "run " << run << ": " << loaded.error().message();
    const auto& locale = loaded->general.locale;
    ASSERT_EQ(locale.rfind('n', 0), 0u);
    EXPECT_EQ(loaded->general.proxyPassword, "pw" + locale.substr(1));
    EXPECT_EQ(loaded->capture.customSavePath.size(), std::stoul(locale.substr(1)) % 4096);
  }
}

namespace {

// The last record the child reported as saved (a whole line), or -1.
long last_answered(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  const auto end = out.rfind('\n');
  if (end == std::string::npos) return -1;
  const auto start = out.rfind('\n', end - 1);
  return std::stol(out.substr(start == std::string::npos ? 0 : start + 1, end));
}

std::size_t temporaries_beside(const fs::path& path) {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(path.parent_path(), ec)) {
    if (entry.path().filename().string().starts_with("." + path.filename().string() + ".")) ++count;
  }
  return count;
}

}  // namespace

// A save counts as done once it is answered: whatever moment a kill comes, the file
// holds that record or a later one. The temporary files of interrupted saves are
// gone after the clean-up that the next start runs.
TEST(SettingsCrash, an_answered_save_survives_a_kill_and_interrupted_ones_leave_nothing) {
  TempDir dir;
  const auto path = dir.path() / "data" / "settings.json";
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 15000);
  std::string helper = PIXTROVE_SETTINGS_SAVE_LOOP;
  std::string path_arg = path.string();
  std::string report = "--report-each";
  char* argv[] = {helper.data(), path_arg.data(), report.data(), nullptr};

  constexpr int kRuns = 150;
  for (int run = 0; run < kRuns; ++run) {
    int saved_output = -1;
    const pid_t child = spawn_saver(argv, &saved_output);
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const long answered = last_answered(saved_output);
    ::close(saved_output);
    if (fs::exists(path)) {
      auto loaded = load_settings_file(path);
      ASSERT_TRUE(loaded.ok()) << "run " << run << ": " << loaded.error().message();
      EXPECT_GE(std::stol(loaded->general.locale.substr(1)), answered)
          << "run " << run << ": a record answered as saved was lost";
    } else {
      ASSERT_EQ(answered, -1) << "run " << run;
    }
    pixtrove::platform::remove_stale_temporaries(path);
    ASSERT_EQ(temporaries_beside(path), 0u) << "run " << run;
  }
}
