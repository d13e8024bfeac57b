#include "services/capture/capture_sound.h"

#include <QFile>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/bounded_file.h"
#include "core/logging.h"
#include "platform/executable.h"

static void init_capture_sound_resources() { Q_INIT_RESOURCE(capture_sounds); }

namespace pixtrove {
namespace {

using platform::PcmSound;
using Bytes = std::shared_ptr<const std::string>;

constexpr std::string_view kTarget = "pixtrove_client_lib::services::capture_sound";
// A sound file of another name is read whole; more than this is no capture sound.
constexpr std::uint64_t kMaxSoundFileBytes = 32 * 1024 * 1024;

std::mutex g_mutex;
SoundWebViewPlayer g_webview;
std::optional<SoundWays> g_test_ways;

std::uint32_t le32(std::string_view b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(std::string_view b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return std::uint16_t(p[0] | p[1] << 8);
}

std::string load_resource(std::string_view name) {
  init_capture_sound_resources();
  QFile file(QStringLiteral(":/capture-sounds/") + QString::fromUtf8(name.data(), qsizetype(name.size())));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll().toStdString();
}

// A name that stays one file inside the sounds folder.
bool plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

Bytes sound_bytes(std::string_view name) {
  if (std::string_view builtin = builtin_capture_sound(name); !builtin.empty()) {
    return std::make_shared<const std::string>(builtin);
  }
  if (plain_file_name(name)) {
    if (auto exe = platform::current_executable()) {
      auto read = read_bounded_regular_file(exe->parent_path() / "assets" / "sounds" / std::string(name),
                                            kMaxSoundFileBytes);
      if (read && !read->empty()) return std::make_shared<const std::string>(std::move(*read));
    }
  }
  log::warn(kTarget, "Capture sound not found: {}", name);
  return nullptr;
}

SoundWays current_ways() {
  std::lock_guard lock(g_mutex);
  return g_test_ways ? *g_test_ways : default_sound_ways();
}

void name_this_thread() { pthread_setname_np(pthread_self(), "capture-sound"); }

// The threads that play sounds. At quit each is told to stop and is joined before the
// application object goes, so no sound runs on into the program's teardown. Sounds
// asked for after that play nothing.
class SoundThreads {
 public:
  enum class Start { Started, Quitting, NoThread };

  Start start(std::function<void(std::stop_token)> play) {
    std::lock_guard lock(mutex_);
    if (closed_) return Start::Quitting;
    join_ended();
    auto ended = std::make_shared<bool>(false);
    threads_.reserve(threads_.size() + 1);
    try {
      threads_.push_back({std::thread([this, play = std::move(play), stop = stop_.get_token(), ended] {
                            name_this_thread();
                            play(stop);
                            std::lock_guard lock(mutex_);
                            *ended = true;
                            ended_.notify_all();
                          }),
                          ended});
    } catch (const std::system_error&) {
      return Start::NoThread;
    }
    return Start::Started;
  }

  bool quitting() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // How many were still playing, and how many of them have not ended within `bound`
  // (a sound server that hangs): those are left running.
  struct Stopped {
    std::size_t playing = 0;
    std::size_t left = 0;
  };
  Stopped stop(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    closed_ = true;
    join_ended();
    Stopped stopped{threads_.size(), 0};
    stop_.request_stop();
    ended_.wait_for(lock, bound, [&] { return all_ended(); });
    join_ended();
    stopped.left = threads_.size();
    return stopped;
  }

  // Waits for every sound to end by itself; sounds play again after a stop.
  void join_all_and_reopen() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return all_ended(); });
    join_ended();
    closed_ = false;
    stop_ = std::stop_source();
  }

 private:
  struct Thread {
    std::thread thread;
    std::shared_ptr<bool> ended;
  };

  bool all_ended() const {
    return std::all_of(threads_.begin(), threads_.end(), [](const Thread& t) { return *t.ended; });
  }
  // An ended thread takes the lock no more, so it is joined under it.
  void join_ended() {
    std::erase_if(threads_, [](Thread& t) {
      if (!*t.ended) return false;
      t.thread.join();
      return true;
    });
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  std::stop_source stop_;
  bool closed_ = false;
  std::vector<Thread> threads_;
};

// Never destroyed: a sound that hangs past the stop is left running at the process's end.
SoundThreads& sound_threads() {
  static auto* threads = new SoundThreads;
  return *threads;
}

// What the thread that plays a waited sound tells its caller. Once the caller has
// gone on, nobody reads it: the thread logs a failure itself.
class WaitedAnswer {
 public:
  // False when nobody reads it: the caller went on, or was told already.
  bool tell(Status answer) {
    std::lock_guard lock(mutex_);
    if (gone_ || answer_) return false;
    answer_ = std::move(answer);
    told_.notify_all();
    return true;
  }
  // Nothing once `limit` has passed; the caller goes on without it then.
  std::optional<Status> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!told_.wait_for(lock, limit, [&] { return answer_.has_value(); })) gone_ = true;
    return answer_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable told_;
  std::optional<Status> answer_;
  bool gone_ = false;
};

// Plays the stream to its end on a sound's thread; a failure that nobody waits for
// (any more) is logged there.
void play_out(platform::PulseSoundStream& stream, const PcmSound& sound, std::stop_token stop,
              WaitedAnswer* answer) {
  Status played = stream.play_to_end(sound.data, stop);
  const bool read = answer && answer->tell(played);
  if (!played && !read) {
    log::warn(kTarget, "PulseAudio playback failed after its caller went on: {}", played.error().message());
  }
}

// A waited sound opens its stream on the caller's thread (that fails at once without a
// sound server) and comes back once the sound has been heard: when the stream has
// played it out, or its own length and the stream's buffer have passed, whichever is
// first; the stream plays on to its end without the caller (a sound server may start
// a new stream late: an idle null sink only with its next two-second block). A
// failure before that is the answer.
Status play_waited(const SoundWays& ways, Bytes bytes, const PcmSound& sound) {
  auto opened = ways.open_stream(sound);
  if (!opened) return opened.error();
  auto answer = std::make_shared<WaitedAnswer>();
  const auto started = sound_threads().start(
      [bytes, sound, answer, stream = std::shared_ptr<platform::PulseSoundStream>(std::move(*opened))](
          std::stop_token stop) { play_out(*stream, sound, stop, answer.get()); });
  if (started == SoundThreads::Start::NoThread) return AppError::other("no thread to play on");
  if (started == SoundThreads::Start::Quitting) return Status::success();
  return answer->wait(sound.duration() + platform::kPulseStreamBuffer).value_or(Status::success());
}

// An unwaited sound opens its stream on its own thread, so the caller goes on at once.
// Without a sound server it ends silently: the waited shutter before it has said so
// already and gone to the web view.
SoundThreads::Start play_unwaited(const SoundWays& ways, Bytes bytes, const PcmSound& sound) {
  return sound_threads().start([ways, bytes, sound](std::stop_token stop) {
    if (auto opened = ways.open_stream(sound)) play_out(**opened, sound, stop, nullptr);
  });
}

void play_in_webview(Bytes bytes, std::string_view name, bool wait) {
  SoundWebViewPlayer player;
  {
    std::lock_guard lock(g_mutex);
    player = g_webview;
  }
  if (player) player(std::move(bytes), std::string(name), wait);
}

void fall_back_to_webview(Bytes bytes, std::string_view name, bool wait, const AppError& error) {
  log::warn(kTarget, "PulseAudio playback failed for {} ({}), trying webview fallback", name, error.message());
  play_in_webview(std::move(bytes), name, wait);
}

}  // namespace

std::string_view builtin_capture_sound(std::string_view file_name) {
  static const std::string shutter = load_resource(kShutterSoundName);
  static const std::string completion = load_resource(kCompletionSoundName);
  if (file_name == kShutterSoundName) return shutter;
  if (file_name == kCompletionSoundName) return completion;
  return {};
}

Result<PcmSound> decode_wav(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") {
    return AppError::other("not a RIFF WAVE file");
  }
  std::optional<PcmSound> format;
  std::optional<std::string_view> data;
  std::size_t at = 12;
  while (at + 8 <= bytes.size() && !(format && data)) {
    const std::string_view id = bytes.substr(at, 4);
    const std::uint64_t size = le32(bytes, at + 4);
    const std::size_t body = at + 8;
    if (size > bytes.size() - body) {
      if (id != "data") return AppError::other("chunk \"" + std::string(id) + "\" runs past the end of the file");
      return AppError::other("data chunk of " + std::to_string(size) + " bytes runs past the end of the file");
    }
    if (id == "fmt ") {
      if (size < 16) return AppError::other("fmt chunk of " + std::to_string(size) + " bytes is too short");
      const std::uint16_t tag = le16(bytes, body);
      if (tag != 1) return AppError::other("unsupported format tag " + std::to_string(tag) + " (integer PCM only)");
      PcmSound f;
      f.channels = le16(bytes, body + 2);
      f.sample_rate = le32(bytes, body + 4);
      f.bits_per_sample = le16(bytes, body + 14);
      if (f.channels == 0) return AppError::other("zero channels");
      if (f.sample_rate == 0) return AppError::other("zero sample rate");
      if (f.bits_per_sample != 8 && f.bits_per_sample != 16 && f.bits_per_sample != 24 && f.bits_per_sample != 32) {
        return AppError::other("unsupported sample size " + std::to_string(f.bits_per_sample) + " bits");
      }
      if (le16(bytes, body + 12) != f.channels * (f.bits_per_sample / 8)) {
        return AppError::other("block alignment does not match the channels and sample size");
      }
      format = f;
    } else if (id == "data") {
      if (!format) return AppError::other("data chunk before the fmt chunk");
      data = bytes.substr(body, size);
    }
    at = body + size + (size & 1);
  }
  if (!format) return AppError::other("no fmt chunk");
  if (!data) return AppError::other("no data chunk");
  const std::size_t frame = std::size_t(format->channels) * (format->bits_per_sample / 8);
  if (data->size() % frame != 0) {
    return AppError::other("data length " + std::to_string(data->size()) + " is not a whole number of " +
                           std::to_string(frame) + "-byte frames");
  }
  format->data = *data;
  return *format;
}

// No Qt Multimedia sink: in Qt 6.4 the drain that its sink starts once its buffer has
// run dry carries the sink's address, and nothing cancels it when the sink is stopped,
// so a sink destroyed before that drain ends is called on the sound server's thread
// after it has gone (the app crashed there). Our own streams call into nothing of Qt.
SoundWays default_sound_ways() {
  return {[](const PcmSound& sound) { return platform::PulseSoundStream::open(sound, "capture sound"); }};
}

void set_sound_ways_for_test(SoundWays ways) {
  std::lock_guard lock(g_mutex);
  g_test_ways = std::move(ways);
}

void set_sound_webview_player(SoundWebViewPlayer player) {
  std::lock_guard lock(g_mutex);
  g_webview = std::move(player);
}

void play_capture_sound(CaptureSoundKind kind) {
  if (kind == CaptureSoundKind::Shutter) play_capture_sound(kShutterSoundName, true);
  else play_capture_sound(kCompletionSoundName, false);
}

void play_capture_sound(std::string_view file_name, bool wait) {
  if (sound_threads().quitting()) return;
  Bytes bytes = sound_bytes(file_name);
  if (!bytes) return;
  const SoundWays ways = current_ways();
  auto decoded = decode_wav(*bytes);
  if (!decoded) {
    log::warn(kTarget, "Capture sound decode failed: {}", decoded.error().message());
    fall_back_to_webview(std::move(bytes), file_name, wait, AppError::other("not a playable WAV"));
    return;
  }
  if (wait) {
    Status played = play_waited(ways, bytes, *decoded);
    if (!played) fall_back_to_webview(std::move(bytes), file_name, wait, played.error());
    return;
  }
  if (play_unwaited(ways, bytes, *decoded) == SoundThreads::Start::NoThread) {
    fall_back_to_webview(std::move(bytes), file_name, wait, AppError::other("no thread to play on"));
  }
}

bool stop_capture_sounds(std::chrono::milliseconds bound) {
  const SoundThreads::Stopped stopped = sound_threads().stop(bound);
  if (stopped.playing > stopped.left) {
    log::info(kTarget, "Stopped {} capture sound(s) still playing at quit", stopped.playing - stopped.left);
  }
  if (stopped.left > 0) {
    log::warn(kTarget, "{} of {} capture sound(s) still playing {} ms after the quit (a sound server that hangs)",
              stopped.left, stopped.playing, bound.count());
  }
  return stopped.left == 0;
}

void join_capture_sounds_for_test() { sound_threads().join_all_and_reopen(); }

}  // namespace pixtrove
