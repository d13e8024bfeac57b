#include "services/recording/recording_recovery.h"

#include <sys/statvfs.h>

#include <nlohmann/json.hpp>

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
#include "services/recording/matroska_length.h"
#include "services/recording/recording_save.h"
#include "services/video/recording_finish.h"
#include "services/video/recording_session.h"
#include "services/video/save_journal.h"
#include "state/app_state.h"

namespace pixtrove {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "pixtrove::video";
constexpr std::uint64_t kManifestMaxBytes = 64 * 1024;
// Room the finished file needs beyond the video's own size before a failed finish
// counts as something other than a full disk.
constexpr std::uint64_t kRepairHeadroom = 16ull << 20;
constexpr auto kQuietBeforeRecovery = std::chrono::seconds(2);
constexpr auto kLongestWriterWait = std::chrono::seconds(20);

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

// A killed app's encoder lives on until it has read the end of its input and
// written its closing index: recovery waits until the file has rested a moment.
void wait_until_written(const fs::path& file) {
  const auto give_up = std::chrono::steady_clock::now() + kLongestWriterWait;
  std::error_code ec;
  while (std::chrono::steady_clock::now() < give_up) {
    const auto written = fs::last_write_time(file, ec);
    if (ec || fs::file_time_type::clock::now() - written >= kQuietBeforeRecovery) return;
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
  const nlohmann::ordered_json doc{{"fps", plan.fps},           {"sampleRateHz", plan.sampleRateHz},
                                   {"container", plan.container}, {"include", plan.include},
                                   {"inputMode", plan.inputMode}};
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

RecoveryOutcome recover_recording_folder(const fs::path& work_dir) {
  // A finish (or an earlier recovery) killed after its rename saved the file
  // already: only its history entry and the folder's removal may be missing.
  if (const auto saved = journalled_save(work_dir)) return entered(work_dir, *saved, "completed the save of");

  VideoSettings section = current_video_section();
  const VideoExportPlan plan = read_recording_manifest(work_dir, VideoExportPlan::from_settings(section));
  const fs::path intermediate = work_dir / "intermediate.mkv";
  wait_until_written(intermediate);
  const std::uint64_t size = file_size_or_zero(intermediate);
  if (size < kSmallestUsableVideo) return removed(work_dir, "no video in it");
  // What plays is read from the file itself; a killed writer's cut last cluster is
  // left out by the stream copy of the one FFmpeg run below.
  const auto duration = matroska_video_seconds(intermediate, 1.0 / plan.fps);
  if (!duration) return removed(work_dir, "its video does not play");

  // Never a question at start: a taken name gets the next number.
  section.fileExistsAction = "append_number";
  auto target = resolve_video_output_path(section, plan.container);
  if (!target || !*target) {
    return {RecoveryResult::Kept, std::nullopt,
            target ? std::string("no output name") : "no output folder: " + target.error().message()};
  }
  const RecordingFiles files{work_dir, intermediate, work_dir / "audio.pcm", plan, false};
  auto saved = export_recording_files(files, duration, **target, false, 0);
  if (!saved) {
    const bool full = free_bytes((*target)->path.parent_path()) < size + kRepairHeadroom;
    return {RecoveryResult::Kept, std::nullopt, (full ? "no room to finish it: " : "") + saved.error().message()};
  }
  return entered(work_dir, *saved, "recovered");
}

std::vector<RecoveryOutcome> recover_recording_folders(const std::vector<fs::path>& work_dirs) {
  std::vector<RecoveryOutcome> outcomes(work_dirs.size());
  std::atomic<std::size_t> next{0};
  const std::size_t workers = std::min<std::size_t>(core_count(), work_dirs.size());
  run_parallel(workers, [&](std::size_t) {
    for (std::size_t i; (i = next.fetch_add(1)) < work_dirs.size();) {
      outcomes[i] = recover_recording_folder(work_dirs[i]);
    }
  });
  return outcomes;
}

}  // namespace pixtrove
