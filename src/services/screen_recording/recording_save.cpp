/*
 * Reports the save of a recording as app events, enters the saved file into the history and
 * exports the running dashcam's buffered video as a clip. One key ties a save's events together:
 * progress sends it as its path, completion and failure as progressPathKey. save_dashcam_clip
 * joins the pieces: it measures the clip, resolves the target, gives the export a callback that
 * makes the history entry, then sends the completion and plays the sounds. The upload hook is
 * shared state under its own mutex, and the dashcam's segment queues are read under the ring's
 * lock.
 */
#include "services/screen_recording/recording_save.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <system_error>

#include "core/events.h"
#include "core/logging.h"
#include "core/utf8.h"
#include "services/library/capture_history_store.h"
#include "services/library/own_captures.h"
#include "services/capture/capture_naming.h"
#include "services/capture/capture_sound.h"
#include "services/capture/file_exists_prompt.h"
#include "services/dashcam/dashcam_export.h"
#include "services/dashcam/dashcam_segments.h"
#include "services/dashcam/dashcam_session.h"
#include "services/screen_recording/recording_pipeline.h"
#include "state/app_state.h"

namespace pixtrove {

std::string new_local_save_key() { return kLocalSaveKeyPrefix + random_uuid_v4(); }

void emit_local_save_progress(const std::string& key, std::uint32_t loaded,
                              const std::optional<std::string>& display_path) {
  nlohmann::ordered_json payload{{"path", key}, {"loaded", loaded}, {"total", 100}, {"kind", "localRecording"}};
  if (display_path) {
    // A path that is blank after trimming is left out of the payload, just like one that is not
    // known yet.
    const std::string_view trimmed = trim_unicode_white_space(*display_path);
    if (!trimmed.empty()) payload["displayPath"] = std::string(trimmed);
  }
  (void)emit_app_event_ordered("desktop-upload-progress", payload);
}

// Success and failure go out under the same event name; a failure is told apart by "ok": false,
// which a success does not carry.
void emit_local_save_complete(const std::string& key, const std::string& display_path,
                              const std::optional<std::filesystem::path>& existing_file_kept) {
  nlohmann::ordered_json payload{{"path", display_path}, {"progressPathKey", key}, {"localRecordingSave", true}};
  if (existing_file_kept) {
    payload["existingFileKept"] = "not_own_capture";
    payload["existingFilePath"] = path_to_text(*existing_file_kept);
  }
  (void)emit_app_event_ordered("desktop-upload-complete", payload);
}

void emit_local_save_failed(const std::string& key, const std::string& display_path, const std::string& error,
                            const SaveFailureKeeps& keeps) {
  nlohmann::ordered_json payload{{"path", display_path},
                                 {"progressPathKey", key},
                                 {"localRecordingSave", true},
                                 {"ok", false},
                                 {"error", error}};
  if (keeps.work_folder) payload["keptIn"] = path_to_text(*keeps.work_folder);
  if (keeps.part_saved) payload["partSaved"] = true;
  (void)emit_app_event_ordered("desktop-upload-complete", payload);
}

namespace {
std::mutex g_upload_mutex;
RecordingUploadHook g_upload;
}  // namespace

void set_recording_upload_hook(RecordingUploadHook hook) {
  std::lock_guard lock(g_upload_mutex);
  g_upload = std::move(hook);
}

// The file is recorded as the app's own first, whatever becomes of the entry. The entry is skipped
// when no history path is set, and the upload can still start then.
Status add_recording_to_history(const std::filesystem::path& output, bool upload) {
  record_own_capture(output);
  CaptureEntry entry = new_capture_entry(output.string(), "monitor");
  std::error_code ec;
  const auto size = std::filesystem::file_size(output, ec);
  // A size that cannot be read leaves the field unset and does not fail the save.
  if (!ec) entry.sizeBytes = size;
  // A video gets no thumbnail here: the pages make their own stills.
  if (app_state().capture_history_path.get()) {
    // A failed history entry returns here, so the upload is not started for it.
    if (Status added = add_capture_entry(std::move(entry)); !added) return added;
  }
  if (upload) {
    RecordingUploadHook hook;
    {
      // The hook is copied under the lock and called after it is released, so a slow hook does not
      // block set_recording_upload_hook, and one that calls it cannot deadlock.
      std::lock_guard lock(g_upload_mutex);
      hook = g_upload;
    }
    if (hook) hook(output.string());
  }
  return Status::success();
}

void play_recording_saved_sounds() {
  play_capture_sound(CaptureSoundKind::Shutter);
  play_capture_sound(CaptureSoundKind::Completion);
}

// The smallest of the three wins: 42 s buffered, 40 s elapsed and a limit of 30 give 30; 12
// buffered and 10.4 elapsed give 10.4. NaN is replaced first, because std::max would hand it
// through and the comparisons in std::min would then depend on argument order.
double dashcam_clip_seconds(double buffered, double elapsed, double limit) {
  auto at_least = [](double v) { return std::isnan(v) ? 0.001 : std::max(v, 0.001); };
  return std::max(0.001, std::min({at_least(limit), at_least(buffered), at_least(elapsed)}));
}

namespace {

constexpr const char* kTarget = "pixtrove::video";

// Buffered: the queued segments and the open one; elapsed: since the first frame
// (nothing is buffered before it).
double clip_seconds_of(const RunningDashcam& cam) {
  (void)ingest_finished_segments(cam.work_dir, *cam.ring);
  const auto open = read_newest_segment(cam.work_dir, *cam.ring);
  double buffered = open ? open->seconds : 0;
  {
    std::lock_guard lock(cam.ring->lock);
    for (const auto* queue : {&cam.ring->ring.head_segments(), &cam.ring->ring.rolling_segments()}) {
      for (const auto& segment : *queue) buffered += segment.seconds;
    }
  }
  // Without a first frame time, elapsed equals buffered and so does not shorten the clip.
  double elapsed = buffered;
  if (const auto first = cam.shared ? cam.shared->first_frame() : std::nullopt) {
    elapsed = std::chrono::duration<double>(RecordingClock::now() - *first).count();
  }
  return dashcam_clip_seconds(buffered, elapsed, static_cast<double>(cam.clip_seconds));
}

// Both callbacks hold their own copies of the folder path and the ring pointer, not a reference to
// cam.
DashcamExportSource export_source(const RunningDashcam& cam) {
  return {[work = cam.work_dir, ring = cam.ring]() -> std::optional<DashcamSegment> {
            // After a stop the work folder goes: the ring still holds the clip.
            auto flushed = flush_dashcam_segments(work, *ring);
            // A failed flush becomes "no segment" instead of an error.
            return flushed ? *flushed : std::nullopt;
          },
          [ring = cam.ring](const std::function<void(DashcamRing&)>& use) {
            // The lock is held for the whole callback, so the queues cannot change under it;
            // references into the ring must not outlive the call.
            std::lock_guard lock(ring->lock);
            use(ring->ring);
          }};
}

}  // namespace

Status save_dashcam_clip() {
  const auto cam = running_dashcam();
  if (!cam) return Status::success();
  if (!cam->ring) return AppError::other("Videobeweis export unavailable");
  // Measured before the path is resolved, so time spent there does not lengthen the clip.
  const double clip = clip_seconds_of(*cam);
  const RecordingSaveSettings block = cam->section;
  const std::string extension = cam->plan.container;

  const std::string key = new_local_save_key();
  std::string display_path;
  // Captures display_path by reference: a failure before the target is known reports an empty
  // path, a later one the real path. It hands the error back so each step can return it directly.
  auto failed = [&](AppError error) -> Status {
    log::error(kTarget, "dashcam clip save failed: {}", error.message());
    emit_local_save_failed(key, display_path, error.message());
    return error;
  };
  emit_local_save_progress(key, 0, std::nullopt);
  auto target = resolve_video_output_path(block, extension);
  if (!target) return failed(AppError::other(target.error().message()));
  // No target without an error still ends as a failure, which closes the card opened at 0.
  if (!*target) return failed(AppError::other("Video save skipped"));
  display_path = (*target)->path.string();
  emit_local_save_progress(key, 22, display_path);
  // Stays clear when the path has no parent or the folder already exists, so the check below
  // passes in both cases.
  std::error_code ec;
  if ((*target)->path.has_parent_path()) std::filesystem::create_directories((*target)->path.parent_path(), ec);
  if (ec) return failed(AppError::from_errno(ec.value()));
  emit_local_save_progress(key, 40, display_path);

  DashcamExportRequest request;
  request.plan = cam->plan;
  request.dual_audio = cam->dual_audio;
  request.output = **target;
  request.clip_seconds = clip;
  request.temp_root = recording_temp_root();
  request.enter = [upload = cam->section.uploadToCloudAfterSave](const std::filesystem::path& saved) {
    return add_recording_to_history(saved, upload);
  };
  auto saved = export_dashcam_snapshot(export_source(*cam), request);
  if (!saved) return failed(saved.error());
  emit_local_save_progress(key, 85, display_path);
  emit_local_save_progress(key, 92, display_path);
  // Names the path the export returned, which may differ from the one shown during progress.
  emit_local_save_complete(key, saved->string(), kept_existing_file(request.output, *saved));
  play_recording_saved_sounds();
  refresh_dashcam_cache_bytes();
  return Status::success();
}

}  // namespace pixtrove
