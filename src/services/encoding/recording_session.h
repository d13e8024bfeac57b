#pragma once
// The records one recording shares between its start, its threads, its task and
// its finishing: the session state's JSON and event, the control channel, the
// values shared with the threads, and the running session with its pipeline.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/result.h"
#include "model/app_settings.h"
#include "platform/child_process.h"
#include "services/encoding/ffmpeg_locator.h"
#include "services/encoding/recording_plan.h"
#include "state/state_types.h"

namespace pixtrove {

struct SharedDashcamRing;

using RecordingClock = std::chrono::steady_clock;

enum class RecordingControlCode : std::uint8_t { Stop = 0, StopDashcam = 2, Shutdown = 3 };

// The JSON form: active, dashcamMode, deadlineMs (null when absent or not finite),
// useMainWindowRecordingHud, in this order.
std::string serialize_video_session_state(bool active, bool dashcam_mode, std::optional<double> deadline_ms,
                                          bool main_window_hud);
// Emits "video-recording-session-changed" with exactly these values to every window.
void emit_video_session_changed(bool active, bool dashcam_mode, std::optional<double> deadline_ms,
                                bool main_window_hud);

// What ends a recording's wait.
enum class ControlOutcome { Stop, StopDashcam, Shutdown, Closed, Deadline, EncoderEnded };

// The single-consumer end of a recording's control channel. The one sender made
// with it closes the channel once its last copy is gone. The capture thread also
// wakes it when the encoder stops taking frames.
class RecordingControlChannel : public std::enable_shared_from_this<RecordingControlChannel> {
 public:
  static std::shared_ptr<RecordingControlChannel> create();
  RecordingControlSender make_sender();
  void notify_encoder_ended();
  // The first of: a code, the closing, the encoder's end, the deadline (if any).
  ControlOutcome wait(std::optional<RecordingClock::time_point> deadline);
  bool encoder_ended() const;

 private:
  friend struct ControlSenderToken;
  void push(std::uint8_t code);
  void close();
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::uint8_t> codes_;
  bool closed_ = false;
  bool encoder_ended_ = false;
};

// Values shared between a recording's start, its threads and its task.
struct RecordingShared {
  std::atomic<bool> stop_flag{false};
  // When the end was first asked for: the video's ticks end there, however late
  // the capture sees the flag.
  std::atomic<RecordingClock::rep> stop_requested_at{0};
  std::atomic<std::uint64_t> frame_bytes_written{0};
  std::atomic<bool> first_frame_written{false};
  std::atomic<std::uint64_t> video_frames{0};  // frames the encoder took
  std::atomic<std::uint64_t> video_ticks{0};   // ticks they cover (a frame may stand for several)
  std::mutex first_frame_mutex;
  std::optional<RecordingClock::time_point> first_frame_at;

  std::optional<RecordingClock::time_point> first_frame() {
    std::lock_guard lock(first_frame_mutex);
    return first_frame_at;
  }
  // `at`: when the recording ends, if not now (a deadline seen late).
  void request_stop(std::optional<RecordingClock::time_point> at = std::nullopt) {
    RecordingClock::rep none = 0;
    stop_requested_at.compare_exchange_strong(none, at.value_or(RecordingClock::now()).time_since_epoch().count());
    stop_flag.store(true);
  }
  std::optional<RecordingClock::time_point> stop_requested() const {
    const RecordingClock::rep at = stop_requested_at.load();
    if (at == 0) return std::nullopt;
    return RecordingClock::time_point(RecordingClock::duration(at));
  }
  void mark_first_frame(RecordingClock::time_point at) {
    {
      std::lock_guard lock(first_frame_mutex);
      if (first_frame_at) return;
      first_frame_at = at;
    }
    first_frame_written.store(true);
  }
};

// The audio threads of a recording as the pipeline drives them.
struct RecordingAudio {
  std::function<void()> stop;    // tells the threads to end, without waiting
  std::function<Status()> join;  // stops, waits, and leaves audio.pcm (mixing two tracks)
};

struct RecordingPipeline {
  std::filesystem::path work_dir;
  std::filesystem::path intermediate_path;
  std::filesystem::path audio_path;
  std::optional<RecordingAudio> audio_threads;
  RecordingClock::time_point started_at;
  VideoExportPlan export_plan;
  std::shared_ptr<RecordingShared> shared;
  std::thread capture_thread;
  std::mutex ffmpeg_mutex;
  std::unique_ptr<platform::ChildProcess> ffmpeg_child;
  std::shared_ptr<RecordingControlChannel> channel;
  std::shared_ptr<SharedDashcamRing> shared_ring;  // dashcam only
  std::thread segment_watcher;                     // dashcam only
  bool dashcam_mode = false;
  bool dual_audio = false;

  ~RecordingPipeline();
};

struct RecordingSession {
  VideoSettings section;
  std::unique_ptr<RecordingPipeline> pipeline;
  std::uint64_t clip_seconds = 1;
  bool dashcam_mode = false;
  bool upload_after_save = false;
};

// Stops the threads, waits for the encoder and the audio (steps shared by the
// discard and the finishing). Leaves the work folder as it is.
void stop_recording_producers(RecordingPipeline& pipeline);

}  // namespace pixtrove
