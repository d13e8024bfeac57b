#include "services/screen_recording/recording_recovery.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "core/bounded_file.h"
#include "core/logging.h"
#include "core/parallel.h"
#include "core/test_kill_point.h"
#include "platform/atomic_file.h"
#include "services/capture/file_exists_prompt.h"
#include "services/screen_recording/matroska_length.h"
#include "services/screen_recording/recording_save.h"
#include "services/encoding/recording_finish.h"
#include "services/encoding/recording_session.h"
#include "services/encoding/save_journal.h"
#include "state/app_state.h"

namespace pixtrove {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "pixtrove::video";
constexpr std::uint64_t kManifestMaxBytes = 64 * 1024;
// Room the finished file needs beyond the video's own size before a failed finish
// counts as something other than a full disk.
constexpr std::uint64_t kRepairHeadroom = 16ull << 20;
// A bound only for a writer that never ends (a stopped process): an encoder that
// finishes, however slowly, is waited for.
constexpr auto kLongestWriterWait = std::chrono::seconds(120);

std::uint64_t free_bytes(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

void take_choice(const nlohmann::json& doc, const char* key, std::string& into,
                 std::initializer_list<std::string_view> allowed) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return;
  const std::string value = it->get<std::string>();
  for (auto a : allowed) {
    if (value == a) into = value;
  }
}

// Whether some process still has `file` open. A dead app's encoder lives on until it
// has read the end of its input and written its last cluster and closing index; a
// busy machine's encoder can leave the file untouched for seconds meanwhile (its
// lookahead and a whole cluster are written at once), so a file at rest is no sign
// that its writer is done.
bool held_open(const fs::path& file) {
  struct stat target {};
  if (::stat(file.c_str(), &target) != 0) return false;
  std::error_code ec;
  for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
    const std::string pid = proc->path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::error_code fd_ec;
    for (fs::directory_iterator fd(proc->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end; fd.increment(fd_ec)) {
      // stat() of the link reads what it names without opening it: a FIFO cannot hold this up.
      struct stat st {};
      if (::stat(fd->path().c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
        return true;
      }
    }
  }
  return false;
}

// Recovery reads the file once its writer has closed it.
void wait_until_written(const fs::path& file) {
  const auto give_up = std::chrono::steady_clock::now() + kLongestWriterWait;
  while (std::chrono::steady_clock::now() < give_up && held_open(file)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

RecoveryOutcome removed(const fs::path& work_dir, std::string why) {
  std::error_code ec;
  fs::remove_all(work_dir, ec);
  if (ec) return {RecoveryResult::Kept, std::nullopt, "could not remove it: " + ec.message()};
  return {RecoveryResult::Removed, std::nullopt, std::move(why)};
}

// The saved file into the history (once: the history keeps one entry per path),
// and only then the work folder removed.
RecoveryOutcome entered(const fs::path& work_dir, const fs::path& saved, std::string_view how) {
  if (Status added = add_recording_to_history(saved, false); !added) {
    log::error(kTarget, "recording saved to {}, but its history entry failed: {}", saved.string(),
               added.error().message());
    return {RecoveryResult::Kept, std::nullopt, "history entry failed: " + added.error().message()};
  }
  log::info(kTarget, "history entry added for recovered recording {} ({} {})", saved.string(), how, work_dir.string());
  kill_point("finish-entered");
  std::error_code ec;
  fs::remove_all(work_dir, ec);
  if (ec) log::warn(kTarget, "could not remove {}: {}", work_dir.string(), ec.message());
  return {RecoveryResult::Saved, saved, {}};
}

VideoSettings current_video_section() {
  return app_state().current_settings.read([](const AppSettings& s) { return s.video; });
}

}  // namespace

Status write_recording_manifest(const fs::path& work_dir, const VideoExportPlan& plan) {
  const auto started = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const nlohmann::ordered_json doc{{"fps", plan.fps},           {"sampleRateHz", plan.sampleRateHz},
                                   {"container", plan.container}, {"include", plan.include},
                                   {"inputMode", plan.inputMode},  {"startedAtMs", started.count()}};
  return platform::write_file_atomically(work_dir / kRecordingManifestName, doc.dump());
}

VideoExportPlan read_recording_manifest(const fs::path& work_dir, const VideoExportPlan& fallback) {
  VideoExportPlan plan = fallback;
  auto text = read_bounded_regular_file(work_dir / kRecordingManifestName, {kManifestMaxBytes, true});
  if (!text) return plan;
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return plan;
  if (auto it = doc.find("include"); it != doc.end() && it->is_boolean()) plan.include = it->get<bool>();
  if (auto it = doc.find("fps"); it != doc.end() && (*it == 24 || *it == 30 || *it == 60)) {
    plan.fps = it->get<std::uint32_t>();
  }
  if (auto it = doc.find("sampleRateHz"); it != doc.end() && (*it == 44100 || *it == 48000)) {
    plan.sampleRateHz = it->get<std::uint32_t>();
  }
  take_choice(doc, "container", plan.container, {"mp4", "webm", "mkv", "mov"});
  take_choice(doc, "inputMode", plan.inputMode, {"desktop", "microphone", "both"});
  // The audio codec follows the container the recording was made for.
  plan.codec = normalize_audio(plan.container, plan.codec);
  return plan;
}

std::chrono::system_clock::time_point recording_started_at(const fs::path& work_dir) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto in_the_past = [now](system_clock::time_point t) { return t.time_since_epoch().count() > 0 && t <= now; };
  if (auto text = read_bounded_regular_file(work_dir / kRecordingManifestName, {kManifestMaxBytes, true})) {
    const auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_object()) {
      const auto it = doc.find("startedAtMs");
      if (it != doc.end() && it->is_number_integer()) {
        const auto ms = it->get<std::int64_t>();
        const system_clock::time_point started{duration_cast<system_clock::duration>(milliseconds(ms))};
        if (ms > 0 && ms < std::int64_t{1} << 50 && in_the_past(started)) return started;
      }
    }
  }
  struct stat st {};
  if (::stat(work_dir.c_str(), &st) == 0) {
    const system_clock::time_point made{duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) +
                                                                               nanoseconds(st.st_mtim.tv_nsec))};
    if (in_the_past(made)) return made;
  }
  return now;
}

namespace {

// A folder after the cheap steps of its recovery: either its outcome already, or its
// finish prepared up to the FFmpeg run.
struct ReadiedFolder {
  std::optional<RecoveryOutcome> outcome;
  std::optional<PreparedExport> prepared;
  std::uint64_t size = 0;
};

ReadiedFolder settled(RecoveryOutcome outcome) {
  ReadiedFolder r;
  r.outcome = std::move(outcome);
  return r;
}

RecoveryOutcome finished(const fs::path& work_dir, std::uint64_t size, const fs::path& target,
                         const Result<fs::path>& saved) {
  if (!saved) {
    const bool full = free_bytes(target.parent_path()) < size + kRepairHeadroom;
    return {RecoveryResult::Kept, std::nullopt, (full ? "no room to finish it: " : "") + saved.error().message()};
  }
  return entered(work_dir, *saved, "recovered");
}

ReadiedFolder ready_folder(const fs::path& work_dir) {
  // A finish (or an earlier recovery) killed after its rename saved the file
  // already: only its history entry and the folder's removal may be missing.
  if (const auto saved = journalled_save(work_dir)) return settled(entered(work_dir, *saved, "completed the save of"));
  // A finished file that never took its name (its placement failed, or a kill came
  // first) takes it now, or the next free number: it is not made again.
  if (const auto unplaced = journalled_unplaced_save(work_dir)) {
    auto placed = place_file(unplaced->temp, TargetPath{unplaced->output, false}, save_target_of(unplaced->output));
    if (!placed) {
      return settled({RecoveryResult::Kept, std::nullopt,
                      "the finished file stays at " + unplaced->temp.string() + ": " + placed.error().message()});
    }
    return settled(entered(work_dir, *placed, "saved the finished file of"));
  }

  VideoSettings section = current_video_section();
  const VideoExportPlan plan = read_recording_manifest(work_dir, VideoExportPlan::from_settings(section));
  const fs::path intermediate = work_dir / "intermediate.mkv";
  wait_until_written(intermediate);
  const std::uint64_t size = file_size_or_zero(intermediate);
  if (size < kSmallestUsableVideo) return settled(removed(work_dir, "no video in it"));
  // What plays is read from the file itself; a killed writer's cut last cluster is
  // left out by the stream copy of the FFmpeg run that joins it with its sound.
  const auto duration = matroska_video_seconds(intermediate, 1.0 / plan.fps);
  if (!duration) return settled(removed(work_dir, "its video does not play"));

  // Never a question at start: a taken name gets the next number. Named by when it
  // was recorded, not by when it was found.
  section.fileExistsAction = "append_number";
  auto target = resolve_video_output_path(section, plan.container, capture_instant_at(recording_started_at(work_dir)));
  if (!target || !*target) {
    return settled({RecoveryResult::Kept, std::nullopt,
                    target ? std::string("no output name") : "no output folder: " + target.error().message()});
  }
  const RecordingFiles files{work_dir, intermediate, work_dir / "audio.pcm", plan, false};
  auto prepared = prepare_recording_export(files, duration, **target);
  if (!prepared) return settled(finished(work_dir, size, (*target)->path, prepared.error()));
  ReadiedFolder r;
  r.prepared = std::move(*prepared);
  r.size = size;
  return r;
}

RecoveryOutcome finish_alone(const fs::path& work_dir, const ReadiedFolder& r) {
  return finished(work_dir, r.size, r.prepared->output.path, finish_prepared_export(*r.prepared, false, 0));
}

// Each FFmpeg start costs more than the join of a short recording: a few folders
// share a run, with a few runs side by side (ten folders: 0.70 s against 0.95 s
// with two runs, on four cores).
constexpr std::size_t kMostFoldersPerRun = 6;
constexpr std::size_t kRunsSideBySide = 4;

}  // namespace

RecoveryOutcome recover_recording_folder(const fs::path& work_dir) {
  ReadiedFolder r = ready_folder(work_dir);
  if (r.outcome) return std::move(*r.outcome);
  return finish_alone(work_dir, r);
}

std::vector<RecoveryOutcome> recover_recording_folders(const std::vector<fs::path>& work_dirs) {
  std::vector<RecoveryOutcome> outcomes(work_dirs.size());
  std::vector<ReadiedFolder> readied(work_dirs.size());
  const auto each_at_once = [](std::size_t count, const auto& work) {
    std::atomic<std::size_t> next{0};
    run_parallel(std::min<std::size_t>(core_count(), count), [&](std::size_t) {
      for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
    });
  };
  each_at_once(work_dirs.size(), [&](std::size_t i) { readied[i] = ready_folder(work_dirs[i]); });

  // The single direct joins go in shared runs; every other finish runs alone.
  std::vector<std::size_t> joinable;
  std::vector<std::vector<std::size_t>> runs;
  for (std::size_t i = 0; i < work_dirs.size(); ++i) {
    if (readied[i].outcome) outcomes[i] = std::move(*readied[i].outcome);
    else if (joins_in_one_run(*readied[i].prepared, false)) joinable.push_back(i);
    else runs.push_back({i});
  }
  const std::size_t per_run =
      std::clamp<std::size_t>((joinable.size() + kRunsSideBySide - 1) / kRunsSideBySide, 1, kMostFoldersPerRun);
  for (std::size_t at = 0; at < joinable.size(); at += per_run) {
    runs.insert(runs.begin(), std::vector<std::size_t>(joinable.begin() + static_cast<std::ptrdiff_t>(at),
                                                       joinable.begin() + static_cast<std::ptrdiff_t>(
                                                           std::min(at + per_run, joinable.size()))));
  }

  each_at_once(runs.size(), [&](std::size_t r) {
    const std::vector<std::size_t>& run = runs[r];
    if (run.size() > 1) {
      std::vector<const PreparedExport*> exports;
      for (std::size_t i : run) exports.push_back(&*readied[i].prepared);
      auto shared = run_ffmpeg(mux_many_videos_with_pcm(exports));
      if (shared && shared->success) {
        for (std::size_t i : run) {
          const ReadiedFolder& f = readied[i];
          outcomes[i] = finished(work_dirs[i], f.size, f.prepared->output.path, complete_prepared_export(*f.prepared));
        }
        return;
      }
      // One bad folder must not cost the others: each is finished on its own.
      log::warn(kTarget, "shared finish of {} recordings failed, finishing each alone: {}", run.size(),
                shared ? ffmpeg_error_text(shared->text) : shared.error().message());
    }
    for (std::size_t i : run) outcomes[i] = finish_alone(work_dirs[i], readied[i]);
  });
  return outcomes;
}

}  // namespace pixtrove
