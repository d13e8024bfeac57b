/*
 * Carries a recording's control signals and shuts its pipeline down. Codes pushed through the
 * sender, the sender's disappearance and the encoder's end all set state under one mutex and wake
 * the same condition variable, where a single waiting consumer turns them into one outcome.
 * Stopping then goes from the capture side to the encoder and last to the audio. The session state
 * is also serialized here, and the change event is built from that same text.
 */
#include "services/encoding/recording_session.h"

#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/logging.h"

namespace pixtrove {

std::string serialize_video_session_state(bool active, bool dashcam_mode, std::optional<double> deadline_ms,
                                          bool main_window_hud) {
  nlohmann::ordered_json json;
  json["active"] = active;
  json["dashcamMode"] = dashcam_mode;
  // JSON has no NaN or infinity, so such a deadline is written as null, like an absent one.
  if (deadline_ms && std::isfinite(*deadline_ms)) {
    json["deadlineMs"] = *deadline_ms;
  } else {
    json["deadlineMs"] = nullptr;
  }
  json["useMainWindowRecordingHud"] = main_window_hud;
  return json.dump();  // nlohmann writes a whole double as "30000.0"
}

void emit_video_session_changed(bool active, bool dashcam_mode, std::optional<double> deadline_ms,
                                bool main_window_hud) {
  const std::string text = serialize_video_session_state(active, dashcam_mode, deadline_ms, main_window_hud);
  (void)emit_app_event_ordered("video-recording-session-changed", nlohmann::ordered_json::parse(text));
}

// The one sender's shared part: the channel closes when the last copy goes.
struct ControlSenderToken {
  std::shared_ptr<RecordingControlChannel> channel;
  ~ControlSenderToken() {
    if (channel) channel->close();
  }
};

std::shared_ptr<RecordingControlChannel> RecordingControlChannel::create() {
  return std::shared_ptr<RecordingControlChannel>(new RecordingControlChannel());
}

RecordingControlSender RecordingControlChannel::make_sender() {
  // Copies of the returned function share this token, and the token owns the channel, so the
  // channel lives at least as long as its sender.
  auto token = std::make_shared<ControlSenderToken>();
  token->channel = shared_from_this();
  return [token](std::uint8_t code) { token->channel->push(code); };
}

void RecordingControlChannel::push(std::uint8_t code) {
  {
    std::lock_guard lock(mutex_);
    codes_.push_back(code);
  }
  wake_.notify_all();
}

void RecordingControlChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
}

void RecordingControlChannel::notify_encoder_ended() {
  {
    std::lock_guard lock(mutex_);
    encoder_ended_ = true;
  }
  wake_.notify_all();
}

bool RecordingControlChannel::encoder_ended() const {
  std::lock_guard lock(mutex_);
  return encoder_ended_;
}

ControlOutcome RecordingControlChannel::wait(std::optional<RecordingClock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Codes are read before the flags, so a stop pushed just before the last sender copy went away
    // is still reported as that stop and not as Closed.
    if (!codes_.empty()) {
      const std::uint8_t code = codes_.front();
      codes_.pop_front();
      switch (code) {
        case 0: return ControlOutcome::Stop;
        case 2: return ControlOutcome::StopDashcam;
        case 3: return ControlOutcome::Shutdown;
        default: continue;  // no other code is sent
      }
    }
    if (closed_) return ControlOutcome::Closed;
    if (encoder_ended_) return ControlOutcome::EncoderEnded;
    if (deadline) {
      // The state is checked again after a timeout, so a signal that arrives together with the
      // deadline wins over it. A spurious wakeup just goes round the loop.
      if (wake_.wait_until(lock, *deadline) == std::cv_status::timeout && codes_.empty() && !closed_ &&
          !encoder_ended_) {
        return ControlOutcome::Deadline;
      }
    } else {
      wake_.wait(lock);
    }
  }
}

void stop_recording_producers(RecordingPipeline& p) {
  // The stop must be requested before the joins, which wait for the threads to end. The encoder's
  // input is closed only after both threads are done, and the joins happen outside ffmpeg_mutex,
  // so a thread needing that lock could still finish.
  if (p.shared) p.shared->request_stop();
  if (p.capture_thread.joinable()) p.capture_thread.join();
  if (p.segment_watcher.joinable()) p.segment_watcher.join();
  {
    std::lock_guard lock(p.ffmpeg_mutex);
    if (p.ffmpeg_child) {
      ::close(p.ffmpeg_child->take_stdin());
      (void)p.ffmpeg_child->wait();
    }
  }
  if (p.audio_threads) {
    // Moving the audio out and resetting the field means a second call, or the destructor, finds
    // nothing left to stop. A failed join is only logged, and the caller is not told.
    auto audio = std::move(*p.audio_threads);
    p.audio_threads.reset();
    if (audio.join) {
      if (Status joined = audio.join(); !joined) {
        log::warn("pixtrove::video", "video audio finalize stop failed: {}", joined.error().message());
      }
    }
  }
}

RecordingPipeline::~RecordingPipeline() {
  // A pipeline dropped without finishing or discarding still ends its threads.
  if (shared) shared->request_stop();
  // Destroying a joinable std::thread terminates the program, so both are joined here. After
  // stop_recording_producers they are no longer joinable and these lines do nothing.
  if (capture_thread.joinable()) capture_thread.join();
  if (segment_watcher.joinable()) segment_watcher.join();
  if (audio_threads && audio_threads->stop) audio_threads->stop();
}

}  // namespace pixtrove
