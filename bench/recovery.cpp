// Recovery at start: what the start's sweep does with ten recording work folders
// left by a killed instance (each a 3-s 1280x720 recording with its sound), against
// the same work done by the plain FFmpeg commands (the repair copy and the mux with
// the sound, as many folders at once as the app takes), on identical copies.
//   bench_recovery WORK_DIR [FOLDERS]
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/owned_temporaries.h"
#include "core/parallel.h"
#include "services/screen_recording/recording_recovery.h"
#include "services/encoding/ffmpeg_locator.h"
#include "state/app_state.h"

using namespace pixtrove;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// One recording as a killed app leaves it: intermediate, PCM, manifest; written long
// enough ago that recovery does not wait for a writer.
bool make_template(const fs::path& dir) {
  fs::create_directories(dir);
  const std::string d = dir.string();
  if (!run("ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -t 3 -c:v libx264 -preset veryfast "
           "-pix_fmt yuv420p -flush_packets 1 -cluster_time_limit 1000 '" + d + "/intermediate.mkv'") ||
      !run("ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 -f s16le -ac 2 '" + d +
           "/audio.pcm'")) {
    return false;
  }
  VideoExportPlan plan;
  return static_cast<bool>(write_recording_manifest(dir, plan));
}

void age(const fs::path& dir) {
  const struct timeval old[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
  for (const auto& e : fs::directory_iterator(dir)) ::utimes(e.path().c_str(), old);
}

void copy_folders(const fs::path& from, const fs::path& root, int count) {
  for (int i = 0; i < count; ++i) {
    // Owner 1 with another start time: process 1 runs, but not that one.
    const fs::path to = root / ("pixtrove-video-1-1-bench" + std::to_string(i));
    fs::copy(from, to, fs::copy_options::recursive);
    age(to);
  }
}

// CPU seconds (user and system) of the waited-for child processes so far: what the
// FFmpeg runs cost whatever else the machine is doing.
double children_cpu_seconds() {
  struct rusage use {};
  ::getrusage(RUSAGE_CHILDREN, &use);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(use.ru_utime) + s(use.ru_stime);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_recovery WORK_DIR [FOLDERS]\n");
    return 2;
  }
  const fs::path work = argv[1];
  const int count = argc > 2 ? std::atoi(argv[2]) : 10;
  const fs::path tmpl = work / "template";
  if (!make_template(tmpl)) {
    std::fprintf(stderr, "could not make the recording template\n");
    return 1;
  }
  const fs::path app_tmp = work / "app-tmp", app_saves = work / "app-saves";
  const fs::path peer_tmp = work / "peer-tmp", peer_saves = work / "peer-saves";
  for (const auto& d : {app_tmp, app_saves, peer_tmp, peer_saves}) fs::create_directories(d);
  copy_folders(tmpl, app_tmp, count);
  copy_folders(tmpl, peer_tmp, count);

  register_app_state(std::make_unique<AppState>());
  app_state().current_settings.update([&](AppSettings& s) {
    s.video.saveLocationMode = "custom";
    s.video.customSavePath = app_saves.string();
    s.video.useDateSubfolder = false;
    s.video.fileExistsAction = "append_number";
  });

  const double cpu_before_app = children_cpu_seconds();
  const auto app_start = Clock::now();
  static constexpr OwnedKind kWork[] = {OwnedKind::RecordingFolder, OwnedKind::SnapshotFolder};
  const SweepResult swept = sweep_owned_temporaries(app_tmp, kWork);
  int saved = 0;
  for (const auto& outcome : recover_recording_folders(swept.to_recover)) {
    saved += outcome.result == RecoveryResult::Saved;
  }
  const double app = seconds_since(app_start);
  const double app_cpu = children_cpu_seconds() - cpu_before_app;

  // The loop runs as many folders at once as the app does.
  std::vector<fs::path> peer_folders;
  for (const auto& e : fs::directory_iterator(peer_tmp)) peer_folders.push_back(e.path());
  const auto peer_start = Clock::now();
  std::atomic<int> peer_saved{0};
  std::atomic<std::size_t> next{0};
  run_parallel(std::min<std::size_t>(core_count(), peer_folders.size()), [&](std::size_t) {
    for (std::size_t i; (i = next.fetch_add(1)) < peer_folders.size();) {
      const std::string d = peer_folders[i].string();
      const std::string out = (peer_saves / (peer_folders[i].filename().string() + ".mp4")).string();
      peer_saved += run("ffmpeg -loglevel error -y -i '" + d + "/intermediate.mkv' -map 0:v:0 -c copy '" + d +
                        "/repaired.mkv' && ffmpeg -loglevel error -y -i '" + d + "/repaired.mkv' -f s16le -ar 48000 "
                        "-ac 2 -i '" + d + "/audio.pcm' -map 0:v:0 -map 1:a:0 -c:v copy -c:a aac -b:a 128k "
                        "-movflags +faststart '" + out + "'");
    }
  });
  const double peer = seconds_since(peer_start);
  const double peer_cpu = children_cpu_seconds() - cpu_before_app - app_cpu;

  std::printf("recovery of %d stale folders: app %.3f s (%d saved), ffmpeg loop %.3f s (%d saved), ratio %.2f\n",
              count, app, saved, peer, peer_saved.load(), peer > 0 ? app / peer : 0.0);
  std::printf("FFmpeg CPU: app %.3f s, ffmpeg loop %.3f s, ratio %.2f\n", app_cpu, peer_cpu,
              peer_cpu > 0 ? app_cpu / peer_cpu : 0.0);
  std::printf("target: app under 1 s\n");
  return saved == count ? 0 : 1;
}
