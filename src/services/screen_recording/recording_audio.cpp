#include "services/screen_recording/recording_audio.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "core/logging.h"
#include "core/test_timing.h"
#include "platform/audio_source.h"
#include "platform/current_thread.h"
#include "services/encoding/pcm_audio.h"

namespace pixtrove {

namespace {

constexpr const char* kTarget = "pixtrove_client_lib::services::audio_capture";
// A source heard sending nothing for this long is idle (the server sends nothing
// while nothing plays); the time it was silent is owed to the track as silence.
constexpr auto kIdleAfter = std::chrono::milliseconds(100);
constexpr double kIdleMargin = 0.2;  // seconds
constexpr double kLatency = 0.02;    // seconds from capture to delivery
constexpr double kLeastGap = 0.05;   // seconds
constexpr auto kGatherAfterIdle = std::chrono::milliseconds(100);
// By the server's clock: a packet after an idle stretch that starts later than this
// after the track's end follows a pause of the source, which becomes silence (while
// data flows, only a gap over kLeastGap does: the server's timing jitters on a busy
// machine); and while nothing comes, the track is kept this far short of what the
// server confirmed, so that data on its way is never put after silence meant for it.
constexpr double kServerGap = 0.01;  // seconds

// Short waits: the gate's instant is seen promptly and a stop ends a thread at once.
constexpr auto kReadWait = std::chrono::milliseconds(20);
constexpr float kSystemSoundGain = 0.72f;

using Clock = std::chrono::steady_clock;

// The per-frame rule for one thread: gate, then the track file or the ring, then the
// counter. Frames are collected per packet and stored with one write.
//
// The track also stays in step with the video: a sound server sends nothing while
// nothing plays (a null sink's monitor, an idle source), so before each packet the
// silence owed since the first video frame is stored first. Each packet is placed by
// the server's own clock (when it was captured), so a thread held up by a busy
// machine reads a backlog that goes on where the track ended, a quiet source gets
// silence, and a stalled server gets none until it says the source was quiet. Without
// the server's timing the thread's clock stands in, allowing for the packet and a
// typical latency.
class PcmFrameStore {
 public:
  PcmFrameStore(const AudioCaptureShared& shared, PcmRingTrack track, std::uint32_t rate, const char* name)
      : shared_(shared), track_(track), rate_(rate), name_(name) {}
  ~PcmFrameStore() {
    if (fd_ >= 0) ::close(fd_);
  }
  PcmFrameStore(const PcmFrameStore&) = delete;
  PcmFrameStore& operator=(const PcmFrameStore&) = delete;

  // Creates (or truncates) the track file; a dashcam recording writes none.
  Status open_file(const std::filesystem::path& path) {
    if (shared_.ring) return Status::success();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return AppError::io(std::string(std::strerror(errno)) + " (" + path.string() + ")");
    return Status::success();
  }

  // Stores the silence owed before a packet of incoming frames (0: none arrived).
  // `age`: how long before `now` the frame after the packet was captured, by the
  // server's clock, when it is known; `quiet`: for how long the server says it has
  // written nothing, when it has told.
  void catch_up(Clock::time_point now, double incoming_frames, std::optional<std::chrono::microseconds> age,
                std::optional<std::chrono::microseconds> quiet) {
    if (!age) return catch_up_by_thread_clock(now, incoming_frames);
    if (incoming_frames <= 0) heard_quiet(now, quiet);
    const double least = idle() ? kServerGap : kLeastGap;
    if (incoming_frames > 0) heard_data();
    const bool opening = !gate_at_;
    if (!gate_open()) return;
    // Seconds from the gate to the capture of the packet's first frame.
    const double next = std::chrono::duration<double>(now - *gate_at_ - *age).count();
    const double start = next - incoming_frames / rate_;
    if (opening) skip_before_gate(start, incoming_frames);
    const double target = incoming_frames > 0 ? start * rate_ : (next - kServerGap) * rate_;
    if (static_cast<double>(frames_) + least * rate_ >= target) return;
    store_silence(static_cast<std::uint64_t>(target - static_cast<double>(frames_)));
  }

  // Only a source that has been idle owes silence: while data flows, its jitter is
  // not a gap.
  void catch_up_by_thread_clock(Clock::time_point now, double incoming_frames) {
    if (incoming_frames <= 0) heard_quiet(now, std::nullopt);
    const bool was_idle = idle();
    if (incoming_frames > 0) heard_data();
    const bool opening = !gate_at_;
    if (!gate_open()) return;
    if (opening) {
      // The packet ends about one latency before now.
      const double elapsed = std::chrono::duration<double>(now - *gate_at_).count();
      skip_before_gate(elapsed - kLatency - incoming_frames / rate_, incoming_frames);
    }
    if (!was_idle) return;
    const double elapsed = std::chrono::duration<double>(now - *gate_at_).count() * rate_;
    // Data resuming ends about one latency before now; while idle, keep a margin
    // so that data arriving late is not placed after silence meant for it.
    const double target = incoming_frames > 0 ? elapsed - incoming_frames - kLatency * rate_
                                              : elapsed - kIdleMargin * rate_;
    // A short shortfall after data resumed is a backlog still on its way, not a gap.
    const double least = incoming_frames > 0 ? kLeastGap * rate_ : 0;
    if (static_cast<double>(frames_) + least >= target) return;
    store_silence(static_cast<std::uint64_t>(target - static_cast<double>(frames_)));
  }

  // True while the source sends nothing: data that resumes is then gathered a little
  // longer before it is placed, so a backlog arriving in pieces counts whole. Only
  // quiet that was heard counts: reads that came back empty, one after another since
  // the last data, and by the server's word when it gives one. A thread held up by a
  // busy machine did not listen meanwhile, and a held-up server wrote nothing while it
  // was held: the backlog either then sends is late, not after a pause. Placed with
  // the tight margin, such a backlog got the server timing's own error (tens of ms on
  // a busy machine) as silence in the middle of a sound.
  bool idle() const { return !heard_data_ || quiet_ >= kIdleAfter; }

  // One converted frame; dropped while no video frame has been written, and so are
  // the frames of the packet the gate opened in that were captured before it.
  void frame(float left, float right) {
    if (!gate_open()) return;
    if (skip_ > 0) {
      --skip_;
      return;
    }
    append_pcm_frame(packet_, float_to_pcm_sample(left), float_to_pcm_sample(right));
    ++frames_;
  }

  // Stores what the packet gathered. A failed write loses those frames, uncounted.
  void flush() {
    if (packet_.empty()) return;
    std::uint64_t stored = 0;
    if (fd_ >= 0) stored = write_all(packet_.data(), packet_.size());
    if (shared_.ring) {
      shared_.ring(track_, packet_.data(), packet_.size());
      if (fd_ < 0) stored = packet_.size();
    }
    if (stored) shared_.frame_bytes_written->fetch_add(stored, std::memory_order_relaxed);
    packet_.clear();
  }

 private:
  bool gate_open() {
    if (gate_at_) return true;
    if (!shared_.first_frame_written->load(std::memory_order_acquire)) return false;
    if (shared_.first_frame_at) gate_at_ = shared_.first_frame_at();
    if (!gate_at_) gate_at_ = Clock::now();
    return true;
  }

  // Whole frames written; a short write keeps its whole frames, the rest is lost.
  std::uint64_t write_all(const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd_, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done % kPcmFrameBytes != 0) {
      // Keep the file frame-aligned, so the next packet's samples stay in place.
      const off_t end = ::lseek(fd_, 0, SEEK_CUR);
      if (end >= 0 && ::ftruncate(fd_, end - static_cast<off_t>(done % kPcmFrameBytes)) == 0)
        ::lseek(fd_, end - static_cast<off_t>(done % kPcmFrameBytes), SEEK_SET);
      done -= done % kPcmFrameBytes;
    }
    return done;
  }

  void heard_data() {
    heard_data_ = true;
    quiet_from_.reset();
    quiet_ = {};
  }
  void heard_quiet(Clock::time_point now, std::optional<std::chrono::microseconds> by_server) {
    if (!quiet_from_) quiet_from_ = now;
    quiet_ = by_server ? std::chrono::duration_cast<Clock::duration>(*by_server) : now - *quiet_from_;
  }

  void store_silence(std::uint64_t frames) {
    packet_.resize(packet_.size() + frames * kPcmFrameBytes, 0);
    frames_ += frames;
    flush();
  }

  // A thread that wakes late reads a backlog: the part of it captured before the
  // first video frame would otherwise start the track and put every sound after it
  // late by that much. `start`: seconds from the gate to the packet's first frame.
  void skip_before_gate(double start, double incoming_frames) {
    if (start >= 0) return;
    skip_ = static_cast<std::uint64_t>(std::min(incoming_frames, -start * rate_));
    if (skip_ >= rate_ / 100)
      log::info(kTarget, "{}: {} ms captured before the first video frame left out", name_, skip_ * 1000 / rate_);
  }

  const AudioCaptureShared& shared_;
  PcmRingTrack track_;
  std::uint32_t rate_;
  const char* name_;
  int fd_ = -1;
  std::optional<Clock::time_point> gate_at_;
  bool heard_data_ = false;
  std::optional<Clock::time_point> quiet_from_;  // the first empty read since the last data
  Clock::duration quiet_{};                      // how long the source was heard quiet
  std::uint64_t frames_ = 0;  // frames of the track's time line since the gate opened
  std::uint64_t skip_ = 0;    // frames still to leave out at the gate
  std::vector<std::uint8_t> packet_;
};

// Cuts a byte stream into whole frames; a partial frame waits for the next fragment.
class FrameAssembler {
 public:
  explicit FrameAssembler(std::size_t frame_bytes) : frame_bytes_(frame_bytes) {}

  template <typename OnFrame>
  void feed(const std::uint8_t* data, std::size_t bytes, OnFrame&& on_frame) {
    if (!carry_.empty()) {
      const std::size_t take = std::min(frame_bytes_ - carry_.size(), bytes);
      carry_.insert(carry_.end(), data, data + take);
      data += take;
      bytes -= take;
      if (carry_.size() < frame_bytes_) return;
      on_frame(carry_.data());
      carry_.clear();
    }
    for (; bytes >= frame_bytes_; data += frame_bytes_, bytes -= frame_bytes_) on_frame(data);
    carry_.assign(data, data + bytes);
  }

 private:
  std::size_t frame_bytes_;
  std::vector<std::uint8_t> carry_;
};

float read_f32(const std::uint8_t* p) {
  float v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

float read_i16(const std::uint8_t* p) {
  std::int16_t v;
  std::memcpy(&v, p, sizeof v);
  return static_cast<float>(v) / 32767.0f;
}

// Reads what arrives within one wait; after an idle stretch keeps reading a little
// longer, so the store sees the whole backlog at once.
Status read_batch(platform::AudioSource& source, const PcmFrameStore& store, std::vector<std::uint8_t>& batch) {
  batch.clear();
  auto append = [&](const std::uint8_t* data, std::size_t bytes) { batch.insert(batch.end(), data, data + bytes); };
  Status read = source.read(kReadWait, append);
  if (!read || batch.empty() || !store.idle()) return read;
  const auto until = Clock::now() + kGatherAfterIdle;
  while (read && Clock::now() < until) read = source.read(std::chrono::milliseconds(10), append);
  return read;
}

Status loopback_capture_loop(const std::filesystem::path& track, std::uint32_t rate,
                             std::shared_ptr<std::atomic<bool>> stop, const AudioCaptureShared& shared) {
  auto source = platform::open_system_sound_source(rate);
  if (!source) return source.error();
  PcmFrameStore store(shared, PcmRingTrack::Desktop, rate, "system sound");
  if (Status opened = store.open_file(track); !opened) return opened;
  FrameAssembler frames(8);
  std::vector<std::uint8_t> batch;
  while (!stop->load()) {
    const Status read = read_batch(**source, store, batch);
    if (shared.after_read) shared.after_read();
    store.catch_up(Clock::now(), static_cast<double>(batch.size() / 8), (*source)->read_position_age(),
                   (*source)->quiet_for());
    frames.feed(batch.data(), batch.size(), [&](const std::uint8_t* f) {
      store.frame(read_f32(f) * kSystemSoundGain, read_f32(f + 4) * kSystemSoundGain);
    });
    store.flush();
    if (!read) {
      log::warn(kTarget, "system sound capture ended: {}", read.error().message());
      return read;
    }
  }
  log::info(kTarget, "system sound capture stopped ({})", track.string());
  return Status::success();
}

Status mic_capture(const std::filesystem::path& track, std::uint32_t rate, std::shared_ptr<std::atomic<bool>> stop,
                   const AudioCaptureShared& shared, PcmRingTrack ring_track) {
  auto opened = platform::open_microphone_source();
  if (!opened) return opened.error();
  auto& source = *opened;
  const platform::AudioStreamSpec spec = source->spec();
  if (spec.format == platform::PcmSampleFormat::Other || spec.channels == 0)
    return AppError::capture_failed("Unsupported audio sample format: " + spec.format_name);
  log::info(kTarget, "microphone capture: device native {} Hz -> {} Hz", spec.rate, rate);

  PcmFrameStore store(shared, ring_track, rate, "microphone");
  if (Status file = store.open_file(track); !file) return file;
  std::optional<LinearResampler> resampler;
  if (spec.rate != rate) resampler.emplace(spec.rate, rate);
  const bool is_float = spec.format == platform::PcmSampleFormat::F32;
  const std::size_t sample_bytes = is_float ? 4 : 2;
  const std::size_t channels = spec.channels;
  FrameAssembler frames(sample_bytes * channels);
  auto sample = [&](const std::uint8_t* p) { return is_float ? read_f32(p) : read_i16(p); };
  auto emit = [&](float left, float right) { store.frame(left, right); };

  std::vector<std::uint8_t> batch;
  while (!stop->load()) {
    const Status read = read_batch(*source, store, batch);
    if (stop->load()) break;
    if (shared.after_read) shared.after_read();
    const double incoming = static_cast<double>(batch.size() / (sample_bytes * channels)) * rate / spec.rate;
    store.catch_up(Clock::now(), incoming, source->read_position_age(), source->quiet_for());
    frames.feed(batch.data(), batch.size(), [&](const std::uint8_t* f) {
      const float left = sample(f);
      const float right = channels > 1 ? sample(f + sample_bytes) : left;
      if (resampler)
        resampler->push(left, right, emit);
      else
        emit(left, right);
    });
    store.flush();
    if (!read) {
      log::warn(kTarget, "audio stream error: {}", read.error().message());
      return read;
    }
  }
  log::info(kTarget, "microphone capture stopped ({})", track.string());
  return Status::success();
}

// Tests only: PIXTROVE_TEST_SOUND_HOLD_MS holds each sound thread that long once a
// second, as a busy machine would.
std::function<void()> sound_hold_from_environment() {
  const auto hold = test_env_ms("PIXTROVE_TEST_SOUND_HOLD_MS", std::chrono::milliseconds(0));
  if (hold.count() <= 0) return {};
  return [hold, next = Clock::now() + std::chrono::seconds(1)]() mutable {
    if (Clock::now() < next) return;
    std::this_thread::sleep_for(hold);
    next = Clock::now() + std::chrono::seconds(1);
  };
}

}  // namespace

Result<AudioCaptureThread> AudioCaptureThread::spawn(std::string name, std::function<Status()> body) {
  AudioCaptureThread t;
  t.name_ = std::move(name);
  t.outcome_ = std::make_shared<std::optional<AppError>>();
  try {
    t.thread_ = std::thread([thread_name = t.name_, outcome = t.outcome_, body = std::move(body)] {
      // Normal priority, unlike the picture's threads: a sound thread held up by a busy
      // machine can take its own hold-up for a quiet source.
      platform::set_current_thread_name(thread_name.c_str());
      try {
        Status status = body();
        if (!status) *outcome = status.error();
      } catch (...) {
        *outcome = AppError::other("Audio thread panicked");
      }
    });
  } catch (const std::system_error& e) {
    return AppError::other(e.what());
  }
  return t;
}

AudioCaptureThread::~AudioCaptureThread() {
  if (thread_.joinable()) thread_.join();
}

Status AudioCaptureThread::join() {
  if (!thread_.joinable()) return Status::success();
  thread_.join();
  if (outcome_ && *outcome_) return **outcome_;
  return Status::success();
}

AudioCaptureHandle& AudioCaptureHandle::operator=(AudioCaptureHandle&& other) noexcept {
  if (this != &other) {
    if (stop) stop->store(true);
    threads = std::move(other.threads);
    stop = std::move(other.stop);
    output_path = std::move(other.output_path);
    desktop_track_path = std::move(other.desktop_track_path);
    mic_track_path = std::move(other.mic_track_path);
  }
  return *this;
}

AudioCaptureHandle::~AudioCaptureHandle() {
  // The threads' own destructors wait; they only end once told to.
  if (stop) stop->store(true);
}

std::uint32_t recording_sample_rate(std::uint32_t requested) { return requested == 44100 ? 44100 : 48000; }

Result<AudioCaptureHandle> start_audio_capture(const std::filesystem::path& work_dir,
                                               const std::filesystem::path& output_path,
                                               std::string_view input_mode, std::uint32_t sample_rate,
                                               const AudioCaptureShared& given) {
  AudioCaptureShared shared = given;
  if (!shared.after_read) shared.after_read = sound_hold_from_environment();
  const bool desktop = input_mode == "desktop" || input_mode == "both";
  const bool mic = input_mode == "microphone" || input_mode == "both";
  if (!desktop && !mic) return AppError::invalid_argument("unknown audio input mode: " + std::string(input_mode));
  if (!shared.first_frame_written || !shared.frame_bytes_written)
    return AppError::invalid_argument("audio capture needs the recording's gate and counter");
  const std::uint32_t rate = recording_sample_rate(sample_rate);

  AudioCaptureHandle handle;
  handle.output_path = output_path;
  std::filesystem::path desktop_path = output_path, mic_path = output_path;
  if (desktop && mic) {
    desktop_path = work_dir / "audio_desktop.pcm";
    mic_path = work_dir / "audio_mic.pcm";
    // A dashcam's sound goes to its rings, so there are no tracks to mix at the end.
    if (!shared.ring) {
      handle.desktop_track_path = desktop_path;
      handle.mic_track_path = mic_path;
    }
  }
  if (desktop) {
    auto t = AudioCaptureThread::spawn("pixtrove-loopbk", [desktop_path, rate, stop = handle.stop, shared] {
      return loopback_capture_loop(desktop_path, rate, stop, shared);
    });
    if (!t) return AppError::other("System audio thread failed: " + t.error().message());
    handle.threads.push_back(std::move(*t));
  }
  if (mic) {
    // With both sources a dashcam keeps the microphone in a ring of its own.
    const PcmRingTrack ring_track = desktop ? PcmRingTrack::Mic : PcmRingTrack::Desktop;
    auto t = AudioCaptureThread::spawn("pixtrove-mic", [mic_path, rate, stop = handle.stop, shared, ring_track] {
      return mic_capture(mic_path, rate, stop, shared, ring_track);
    });
    // The handle's destructor stops the system sound thread already running.
    if (!t) return AppError::other("Mic thread spawn failed: " + t.error().message());
    handle.threads.push_back(std::move(*t));
  }
  return handle;
}

namespace {
std::uint64_t size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

Status copy_track(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return AppError::io(ec.message());
  return Status::success();
}
}  // namespace

Status join_audio_threads(AudioCaptureHandle& handle) {
  handle.stop->store(true);
  // Every thread is waited for (they end within one read): none may outlive the
  // work folder its file lies in. The first error is the answer.
  std::optional<AppError> first_error;
  for (AudioCaptureThread& t : handle.threads) {
    Status s = t.join();
    if (!s && !first_error) first_error = s.error();
  }
  handle.threads.clear();
  if (first_error) return *first_error;
  if (!handle.desktop_track_path || !handle.mic_track_path) return Status::success();

  const bool has_desktop = size_or_zero(*handle.desktop_track_path) > 0;
  const bool has_mic = size_or_zero(*handle.mic_track_path) > 0;
  if (has_desktop && has_mic) return mix_pcm_tracks(*handle.desktop_track_path, *handle.mic_track_path, handle.output_path);
  if (has_desktop) return copy_track(*handle.desktop_track_path, handle.output_path);
  if (has_mic) return copy_track(*handle.mic_track_path, handle.output_path);
  return AppError::other("No audio captured");
}

}  // namespace pixtrove
