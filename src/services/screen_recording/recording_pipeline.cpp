#include "services/screen_recording/recording_pipeline.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <system_error>

#include "core/logging.h"
#include "core/owned_temporaries.h"
#include "core/runtime.h"
#include "core/test_kill_point.h"
#include "core/utf8.h"
#include "services/capture/capture_naming.h"
#include "services/capture/file_exists_prompt.h"
#include "services/dashcam/dashcam_segments.h"
#include "services/dashcam/dashcam_session.h"
#include "services/screen_recording/recording_audio.h"
#include "services/screen_recording/recording_progress.h"
#include "services/screen_recording/recording_recovery.h"
#include "services/encoding/recording_finish.h"
#include "services/screen_recording/recording_save.h"
#include "services/settings/shortcut_service.h"
#include "services/screen_recording/video_capture.h"
#include "services/encoding/video_encoder_args.h"
#include "state/app_state.h"

namespace pixtrove {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "pixtrove::video";
constexpr auto kFirstFramePoll = std::chrono::milliseconds(25);
constexpr int kEncoderNice = 10;

std::mutex g_tasks_mutex;
std::condition_variable g_tasks_done;
int g_running_tasks = 0;

struct TaskCount {
  TaskCount() {
    std::lock_guard lock(g_tasks_mutex);
    ++g_running_tasks;
  }
  ~TaskCount() {
    {
      std::lock_guard lock(g_tasks_mutex);
      --g_running_tasks;
    }
    g_tasks_done.notify_all();
  }
};

std::string extension_of(const std::string& container) {
  return container == "webm" || container == "mkv" || container == "mov" ? container : "mp4";
}

}  // namespace

std::size_t choose_recording_display(const std::vector<platform::Display>& displays,
                                     std::optional<std::int64_t> record_display_id) {
  std::vector<std::size_t> order(displays.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto id_of = [&](std::size_t i) {
    const auto& d = displays[i];
    return display_identifier(d.x, d.y, d.width, d.height);
  };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& da = displays[a];
    const auto& db = displays[b];
    if (da.x != db.x) return da.x < db.x;
    if (da.y != db.y) return da.y < db.y;
    return id_of(a) < id_of(b);
  });
  if (record_display_id) {
    for (std::size_t i : order) {
      if (static_cast<std::int64_t>(id_of(i)) == *record_display_id) return i;
    }
  }
  for (std::size_t i : order) {
    if (displays[i].primary) return i;
  }
  return order.empty() ? 0 : order.front();
}

std::size_t choose_recording_display(const Result<std::vector<platform::Display>>& displays,
                                     std::optional<std::int64_t> record_display_id) {
  return displays ? choose_recording_display(*displays, record_display_id) : 0;
}

namespace {

// The capture writes Matroska: size, pixel layout, rate and each frame's time come
// with the stream.
FfmpegArgs raw_input_args() { return {"-hide_banner", "-loglevel", "error", "-y", "-f", "matroska", "-i", "pipe:0"}; }

// The Matroska live encode: the container's own flags (MP4's faststart, avc1 tag) belong
// to the finished file, not to what the encoder writes while recording.
FfmpegArgs live_video_args(const VideoExportPlan& plan, bool dashcam) {
  VideoExportPlan live = plan;
  live.container = "mkv";
  return build_video_encoder_args(live, dashcam, !dashcam);
}

// Clusters of at most a second, each written out as it closes: a kill of the app or
// of FFmpeg leaves an intermediate that plays up to a second or two before it.
FfmpegArgs kill_safe_matroska_args() { return {"-flush_packets", "1", "-cluster_time_limit", "1000"}; }

}  // namespace

FfmpegArgs live_encode_args(const VideoExportPlan& plan, FrameSize, const fs::path& intermediate) {
  FfmpegArgs args = raw_input_args();
  extend_ffmpeg_args(args, live_video_args(plan, false));
  extend_ffmpeg_args(args, kill_safe_matroska_args());
  // Frames keep the times they come with: an image that stood for several ticks
  // is not encoded again for each.
  extend_ffmpeg_args(args, {"-fps_mode", "vfr", "-an", intermediate.string()});
  return args;
}

std::string segment_pattern(const fs::path& work_dir) {
  // The segment muxer expands '%' in the whole pattern, the folder included.
  std::string folder;
  for (char c : work_dir.string()) {
    folder += c;
    if (c == '%') folder += '%';
  }
  return folder + "/seg_%04d.mkv";
}

FfmpegArgs dashcam_encode_args(const VideoExportPlan& plan, FrameSize size, const fs::path& work_dir) {
  FfmpegArgs args = raw_input_args();
  FfmpegArgs video = live_video_args(plan, true);
  FfmpegArgs bounded = dashcam_encoder_memory_args(video, size);
  extend_ffmpeg_args(args, std::move(video));
  extend_ffmpeg_args(args, std::move(bounded));
  // A key frame every 2 s and timestamps from 0 in each file, so every segment is
  // really 2 s long and plays on its own.
  extend_ffmpeg_args(args, {"-force_key_frames", "expr:gte(t,n_forced*2)", "-an", "-f", "segment", "-segment_time",
                            "2", "-segment_format", "matroska", "-reset_timestamps", "1",
                            segment_pattern(work_dir)});
  return args;
}

fs::path recording_temp_root() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp && tmp[0] == '/') return tmp;
  return "/tmp";
}

Status start_recording_pipeline(RecordingStart start) {
  const fs::path work_dir =
      recording_temp_root() / (owned_name_prefix(OwnedKind::RecordingFolder) + random_uuid_v4());
  const VideoExportPlan plan = VideoExportPlan::from_settings(start.section);

  auto displays = platform::list_displays();
  const std::size_t index = choose_recording_display(displays, start.section.recordDisplayId);
  if (!displays) {
    log::warn(kTarget, "display list not read ({}); recording display 0", displays.error().message());
    displays = platform::list_displays();
    if (!displays) return AppError::capture_failed(displays.error().message());
  }
  if (index >= displays->size()) return AppError::capture_failed("Display " + std::to_string(index) + " not found");
  const platform::Display& display = (*displays)[index];
  const FrameSize size = recording_output_size(display.width, display.height, start.section.recordVideoResolutionPreset);

  std::error_code ec;
  fs::create_directories(work_dir.parent_path(), ec);
  if (::mkdir(work_dir.c_str(), 0700) != 0) return AppError::from_errno(errno);
  if (Status noted = start.dashcam_mode ? Status::success() : write_recording_manifest(work_dir, plan); !noted) {
    log::warn(kTarget, "recording manifest not written: {}", noted.error().message());
  }
  auto pipeline = std::make_unique<RecordingPipeline>();
  pipeline->work_dir = work_dir;
  pipeline->intermediate_path = work_dir / "intermediate.mkv";
  pipeline->audio_path = work_dir / "audio.pcm";
  pipeline->export_plan = plan;
  pipeline->dashcam_mode = start.dashcam_mode;
  pipeline->dual_audio = plan.inputMode == "both";
  if (start.dashcam_mode) {
    const auto seconds = static_cast<double>(std::min<std::uint64_t>(
        start.ring_seconds.value_or(start.clip_seconds), static_cast<std::uint64_t>(kDashcamMaxRingSeconds)));
    // Sound rings only for the sources that are on.
    const bool desktop = plan.include && plan.inputMode != "microphone";
    const bool mic = plan.include && (plan.inputMode == "microphone" || plan.inputMode == "both");
    pipeline->shared_ring =
        make_dashcam_ring(seconds, plan.sampleRateHz, desktop || mic, desktop && mic);
  }

  // The start waits for the hardware probe, which runs right after set-up.
  (void)probe_hardware_encoder();
  const FfmpegArgs args = start.dashcam_mode ? dashcam_encode_args(plan, size, work_dir)
                                             : live_encode_args(plan, size, pipeline->intermediate_path);
  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) return ffmpeg.error();
  platform::ChildOptions options;
  options.stdin_pipe = true;
  options.nice = kEncoderNice;
  // The dashcam's encoder runs for hours: its frames take the pages they use, not
  // whole huge pages.
  options.small_pages = start.dashcam_mode;
  auto child = platform::ChildProcess::spawn(*ffmpeg, args, options);
  if (!child) return AppError::other("Failed to spawn ffmpeg: " + child.error().detail());
  const int encoder_input = (*child)->take_stdin();
  if (encoder_input < 0) return AppError::other("ffmpeg stdin unavailable");
  pipeline->ffmpeg_child = std::move(*child);

  pipeline->shared = std::make_shared<RecordingShared>();
  pipeline->channel = RecordingControlChannel::create();
  if (plan.include) {
    // A recording without sound is still a recording: a failed start only warns.
    AudioCaptureShared audio_shared;
    audio_shared.first_frame_written =
        std::shared_ptr<std::atomic<bool>>(pipeline->shared, &pipeline->shared->first_frame_written);
    audio_shared.frame_bytes_written =
        std::shared_ptr<std::atomic<std::uint64_t>>(pipeline->shared, &pipeline->shared->frame_bytes_written);
    audio_shared.first_frame_at = [shared = pipeline->shared] { return shared->first_frame(); };
    if (auto ring = pipeline->shared_ring) {
      audio_shared.ring = [ring](PcmRingTrack track, const std::uint8_t* frames, std::size_t bytes) {
        if (track == PcmRingTrack::Mic) {
          push_mic_pcm(*ring, frames, bytes);
        } else {
          push_primary_pcm(*ring, frames, bytes);
        }
      };
    }
    auto audio = start_audio_capture(work_dir, pipeline->audio_path, plan.inputMode, plan.sampleRateHz, audio_shared);
    if (audio) {
      auto handle = std::make_shared<AudioCaptureHandle>(std::move(*audio));
      pipeline->audio_threads =
          RecordingAudio{[handle] { handle->stop->store(true); }, [handle] { return join_audio_threads(*handle); }};
    } else {
      log::warn(kTarget, "video audio capture failed: {}", audio.error().message());
    }
  }

  auto abandon = [&](AppError error) {
    ::close(encoder_input);
    pipeline->shared->request_stop();
    if (pipeline->audio_threads) pipeline->audio_threads->stop();
    return error;
  };
  if (start.dashcam_mode) {
    // A dashcam whose segments are never ingested would fill the disk: no watcher, no start.
    auto watcher = spawn_segment_watcher(
        work_dir, std::shared_ptr<const std::atomic<bool>>(pipeline->shared, &pipeline->shared->stop_flag),
        pipeline->shared_ring);
    if (!watcher) return abandon(watcher.error());
    pipeline->segment_watcher = std::move(*watcher);
  }
  // The dashcam's 2-s segments are joined by their lengths: each holds every tick.
  CaptureStart capture{pipeline->shared, pipeline->channel, index, size, plan.fps, encoder_input, start.dashcam_mode};
  capture.encoder_pid = pipeline->ffmpeg_child->pid();
  try {
    pipeline->capture_thread = std::thread(video_capture_loop, std::move(capture));
  } catch (const std::system_error& e) {
    return abandon(AppError::other(std::string("Video thread spawn failed: ") + e.what()));
  }
  pipeline->started_at = RecordingClock::now();
  log::info(kTarget, "recording display {} ({}x{}) at {}x{} {} fps into {}", index, display.width, display.height,
            size.width, size.height, plan.fps, work_dir.string());

  auto shared = pipeline->shared;
  auto channel = pipeline->channel;
  auto session = std::make_shared<RecordingSession>();
  session->section = start.section;
  session->pipeline = std::move(pipeline);
  session->clip_seconds = start.clip_seconds;
  session->dashcam_mode = start.dashcam_mode;
  session->upload_after_save = start.section.uploadToCloudAfterSave;

  auto& state = app_state();
  state.recording_control.set(channel->make_sender());
  state.dashcam_session.set(session);
  const bool hud = start.main_window_hud && !start.dashcam_mode;
  state.video_session.update([&](VideoSessionState& v) {
    v.deadlineMs = start.deadline_ms;
    v.cachedBytes = 0;
    v.active = true;
    v.dashcamMode = start.dashcam_mode;
    v.useMainWindowRecordingHud = hud;
  });
  reregister_shortcuts();
  emit_video_session_changed(true, start.dashcam_mode, start.deadline_ms, hud);
  // Counted from here, so a shutdown right after the start still waits for it.
  auto running = std::make_shared<TaskCount>();
  if (start.dashcam_mode) {
    start_dashcam_cache_refresh();
  } else {
    start_recording_progress(shared, start.clip_seconds);
  }
  runtime::spawn([deadline = start.deadline_ms, clip = start.clip_seconds, shared, channel, running] {
    recording_task(deadline, clip, shared, channel);
  });
  return Status::success();
}

void discard_recording_session(std::unique_ptr<RecordingPipeline> pipeline) {
  if (!pipeline) return;
  // Nothing of a discarded dashcam is kept: its watcher's last pass need not read
  // (and probe) the segments that are left, which under load takes long.
  if (pipeline->shared_ring) pipeline->shared_ring->closed.store(true);
  // Nothing of a discarded recording is kept, so the encoder ends at once instead of
  // being fed the ticks still owed: on a busy machine that took longer than quitting waits.
  // The stop is asked for first, so the capture reads the encoder's end as the stop.
  if (pipeline->shared) pipeline->shared->request_stop();
  {
    std::lock_guard lock(pipeline->ffmpeg_mutex);
    if (pipeline->ffmpeg_child) (void)pipeline->ffmpeg_child->wait_or_kill(std::chrono::milliseconds(0));
  }
  stop_recording_producers(*pipeline);
  std::error_code ec;
  fs::remove_all(pipeline->work_dir, ec);
}

void end_recording_session() {
  stop_recording_progress();
  auto& state = app_state();
  state.recording_control.set(std::nullopt);
  state.dashcam_session.set(nullptr);
  state.video_session.set(VideoSessionState{});
  // Registered before the pages hear of the end, as at the start: the Shortcuts panel
  // reads the registrations when the event comes.
  reregister_shortcuts();
  emit_video_session_changed(false, false, std::nullopt, false);
}

namespace {

std::unique_ptr<RecordingPipeline> take_pipeline(std::shared_ptr<RecordingSession>& session) {
  return session ? std::move(session->pipeline) : nullptr;
}

void discard_and_end() {
  auto session = app_state().dashcam_session.exchange(nullptr);
  discard_recording_session(take_pipeline(session));
  end_recording_session();
}

std::string kept_recording_text(const std::string& error, const fs::path& work_dir) {
  return error + " (what was recorded is kept in " + path_to_text(work_dir) +
         "; the next start saves what of it plays, once there is room)";
}

void save_recording(bool encoder_died) {
  auto session = app_state().dashcam_session.exchange(nullptr);
  if (!session || !session->pipeline) {
    end_recording_session();
    return;
  }
  // The recording ends now, not once the output path is settled: the file-exists
  // prompt may wait for the user.
  session->pipeline->shared->request_stop();
  const std::string key = new_local_save_key();
  std::string display_path;
  const fs::path work_dir = session->pipeline->work_dir;
  auto failed = [&](const AppError& error, bool keep_work) {
    // A usable video is never hidden: the text says where it waits for the next start.
    const std::string text = keep_work ? kept_recording_text(error.message(), work_dir) : error.message();
    log::error(kTarget, "video save failed: {}", text);
    emit_local_save_failed(key, display_path, text,
                           {keep_work ? std::optional<fs::path>(work_dir) : std::nullopt, false});
    if (session->pipeline) {
      if (keep_work) {
        stop_recording_producers(*session->pipeline);
        log::error(kTarget, "recording work folder kept: {}", work_dir.string());
      } else {
        discard_recording_session(std::move(session->pipeline));
      }
    }
    end_recording_session();
  };

  emit_local_save_progress(key, 0, std::nullopt);
  const std::string extension = extension_of(session->section.recordVideoContainer);
  const RecordingSaveSettings block = session->section;
  emit_local_save_progress(key, 10, std::nullopt);
  auto target = resolve_video_output_path(block, extension);
  if (!target) return failed(AppError::other(target.error().message()), true);
  if (!*target) return failed(AppError::other("Video save skipped"), false);
  display_path = (*target)->path.string();
  emit_local_save_progress(key, 22, display_path);
  std::error_code ec;
  if ((*target)->path.has_parent_path()) fs::create_directories((*target)->path.parent_path(), ec);
  if (ec) return failed(AppError::from_errno(ec.value()), true);
  emit_local_save_progress(key, 28, display_path);
  emit_local_save_progress(key, 58, display_path);

  auto saved = finalize_recording_export(std::move(session->pipeline), **target, !session->dashcam_mode,
                                         static_cast<double>(session->clip_seconds));
  if (!saved) return failed(saved.error(), true);
  emit_local_save_progress(key, 85, display_path);
  if (Status added = add_recording_to_history(*saved, session->upload_after_save); !added) {
    return failed(added.error(), true);
  }
  // Only now may the work folder go: until the history names the file, its save
  // journal lets the next start finish what a kill interrupted.
  kill_point("finish-entered");
  fs::remove_all(work_dir, ec);
  emit_local_save_progress(key, 92, display_path);
  if (encoder_died) {
    // The recording did end in a failure, though what the encoder wrote is saved.
    log::info(kTarget, "history entry added for recovered recording {}", saved->string());
    emit_local_save_failed(key, saved->string(),
                           "The video encoder stopped during the recording; the part recorded until then is "
                           "saved as " + path_to_text(*saved),
                           {std::nullopt, true});
    end_recording_session();
    return;
  }
  emit_local_save_complete(key, saved->string(), kept_existing_file(**target, *saved));
  play_recording_saved_sounds();
  end_recording_session();
}

}  // namespace

void recording_task(std::optional<double> deadline_ms, std::uint64_t clip_seconds,
                    std::shared_ptr<RecordingShared> shared, std::shared_ptr<RecordingControlChannel> channel) {
  std::optional<RecordingClock::time_point> deadline;
  if (deadline_ms) {
    const auto started = RecordingClock::now();
    std::optional<RecordingClock::time_point> first;
    while (!(first = shared->first_frame())) {
      // A capture or encoder that ended before its first frame has nothing to wait for.
      if (channel->encoder_ended()) break;
      if (RecordingClock::now() - started >= kFirstFrameTimeout) {
        log::error(kTarget, "video recording produced no frames within startup timeout");
        discard_and_end();
        return;
      }
      std::this_thread::sleep_for(kFirstFramePoll);
    }
    if (first) deadline = *first + std::chrono::seconds(clip_seconds);
  }
  const ControlOutcome outcome =
      deadline_ms && !deadline ? ControlOutcome::EncoderEnded : channel->wait(deadline);
  // A dashcam has no file of its own to save: whatever ends it (its stop, the encoder's
  // death, the channel's end) discards it; its clips are taken while it runs.
  if (!deadline_ms) {
    if (outcome == ControlOutcome::EncoderEnded) {
      auto session = app_state().dashcam_session.exchange(nullptr);
      auto pipeline = take_pipeline(session);
      if (pipeline) {
        stop_recording_producers(*pipeline);
        const std::string text = pipeline->ffmpeg_child ? utf8_lossy(pipeline->ffmpeg_child->error_output()) : "";
        log::error(kTarget, "dashcam encoder ended, dashcam stopped: {}", ffmpeg_error_text(text));
      }
      discard_recording_session(std::move(pipeline));
      end_recording_session();
      return;
    }
    discard_and_end();
    return;
  }
  switch (outcome) {
    case ControlOutcome::StopDashcam:
      discard_and_end();
      return;
    case ControlOutcome::Deadline:
      // The video ends at the deadline however late it is seen: a frame that lasts
      // past it would keep the cut file longer than the clip.
      shared->request_stop(deadline);
      save_recording(false);
      return;
    // Quitting saves the recording as its stop key would: a discard is data lost.
    case ControlOutcome::Shutdown:
    case ControlOutcome::Stop:
    case ControlOutcome::Closed:
      save_recording(false);
      return;
    case ControlOutcome::EncoderEnded:
      save_recording(true);
      return;
  }
}

bool wait_for_recording_tasks(std::chrono::milliseconds limit) {
  std::unique_lock lock(g_tasks_mutex);
  return g_tasks_done.wait_for(lock, limit, [] { return g_running_tasks == 0; });
}

}  // namespace pixtrove
