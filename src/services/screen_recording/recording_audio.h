#pragma once
// The sound of a recording: one capture thread for the system sound (the monitor of
// the default sink) and one for the microphone (the default source), each turning
// what it reads into s16le stereo frames at the recording's rate and storing them
// from the moment the first video frame reached the encoder. The pipeline keeps the
// handle and stops it with join_audio_threads.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"

namespace pixtrove {

// The PCM of a dashcam ring a frame goes to: `desktop_pcm` or `mic_pcm`.
enum class PcmRingTrack { Desktop, Mic };

// Takes the converted frames (whole 4-byte frames) of one packet, on the audio thread.
// The dashcam's rings plug in here; a standard recording passes none and gets files.
using PcmRingSink = std::function<void(PcmRingTrack track, const std::uint8_t* frames, std::size_t bytes)>;

// What the pipeline shares with the audio threads.
struct AudioCaptureShared {
  // Frames are dropped while this is false (set once the first video frame was written).
  std::shared_ptr<std::atomic<bool>> first_frame_written;
  // The audio threads add the PCM bytes they store.
  std::shared_ptr<std::atomic<std::uint64_t>> frame_bytes_written;
  // Set for a dashcam recording: frames go there and no track file is written.
  PcmRingSink ring;
  // The instant the first video frame was written, once it is known (optional). The
  // sound is kept in step with it: a source that delivers nothing while the system is
  // silent gets silence in its place. Without it, the instant a thread sees the gate.
  std::function<std::optional<std::chrono::steady_clock::time_point>()> first_frame_at;
  // Tests only: runs on each sound thread after every read, to hold it up on purpose.
  std::function<void()> after_read;
};

// One started capture thread and the result its body ends with.
class AudioCaptureThread {
 public:
  // Starts body on a thread of that name (at most 15 characters) at lowered priority.
  static Result<AudioCaptureThread> spawn(std::string name, std::function<Status()> body);

  AudioCaptureThread(AudioCaptureThread&&) noexcept = default;
  AudioCaptureThread& operator=(AudioCaptureThread&&) noexcept = default;
  ~AudioCaptureThread();

  const std::string& name() const { return name_; }
  // Waits for the body; its error, or "Audio thread panicked" when it threw.
  Status join();

 private:
  AudioCaptureThread() = default;
  std::string name_;
  std::thread thread_;
  std::shared_ptr<std::optional<AppError>> outcome_;
};

struct AudioCaptureHandle {
  std::vector<AudioCaptureThread> threads;  // in start order, system sound first
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::filesystem::path output_path;                      // "audio.pcm"
  std::optional<std::filesystem::path> desktop_track_path;  // "audio_desktop.pcm", "both" only
  std::optional<std::filesystem::path> mic_track_path;      // "audio_mic.pcm", "both" only

  AudioCaptureHandle() = default;
  AudioCaptureHandle(AudioCaptureHandle&&) noexcept = default;
  AudioCaptureHandle& operator=(AudioCaptureHandle&&) noexcept;
  // Never leaves a thread running: stops and waits for what join_audio_threads did not.
  ~AudioCaptureHandle();
};

// 44100 stays, every other rate becomes 48000.
std::uint32_t recording_sample_rate(std::uint32_t requested);

// Starts the threads of the input mode ("desktop", "microphone" or "both"). Fails only
// when the mode is unknown or a thread cannot be started (then nothing keeps running);
// a missing sound server or device ends the thread concerned with its error, which
// join_audio_threads reports, and leaves no track file.
Result<AudioCaptureHandle> start_audio_capture(const std::filesystem::path& work_dir,
                                               const std::filesystem::path& output_path,
                                               std::string_view input_mode, std::uint32_t sample_rate,
                                               const AudioCaptureShared& shared);

// Stops the threads and waits for every one; the first error wins. In "both" mode,
// when all ended well, mixes the two tracks into the output path (or copies the one
// that holds sound; "No audio captured" when neither does).
Status join_audio_threads(AudioCaptureHandle& handle);

}  // namespace pixtrove
