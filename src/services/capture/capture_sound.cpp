#include "services/capture/capture_sound.h"

#include <QFile>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/bounded_file.h"
#include "core/logging.h"
#include "platform/executable.h"

static void init_capture_sound_resources() { Q_INIT_RESOURCE(capture_sounds); }

namespace pixtrove {
namespace {

using platform::PcmSound;
using platform::SoundOutputFailure;
using Bytes = std::shared_ptr<const std::string>;

constexpr std::string_view kTarget = "pixtrove_client_lib::services::capture_sound";
// A sound file of another name is read whole; more than this is no capture sound.
constexpr std::uint64_t kMaxSoundFileBytes = 32 * 1024 * 1024;
// How long a waited sound may overrun its own length before the caller goes on
// without it: only a sound server that hangs takes that long.
constexpr std::chrono::milliseconds kWaitMargin{2000};

std::mutex g_mutex;
SoundWebViewPlayer g_webview;
std::optional<SoundWays> g_test_ways;
// Qt Multimedia's PulseAudio output calls into its sinks from the sound server's
// thread, and with two sinks playing at once it called into one already destroyed
// (the app crashed on that thread). One sound at a time plays the first way; one
// that would overlap it takes a stream of its own the second way.
std::atomic<bool> g_first_way_busy{false};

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

// Plays on a stream of its own thread. Waited, it comes back once the sound has been
// heard: when the stream has played it out, or its own length and the stream's buffer
// have passed, whichever is first; the stream plays on to its end without the caller
// (a sound server may start a new stream late: an idle null sink only with its next
// two-second block). A failure before that is the answer.
Status pulse_way(Bytes bytes, const PcmSound& sound, bool wait) {
  auto stream = platform::PulseSoundStream::open(sound, "capture sound");
  if (!stream) return stream.error();
  auto done = std::make_shared<std::promise<Status>>();
  std::future<Status> played = done->get_future();
  std::thread([bytes, sound, done, stream = std::shared_ptr<platform::PulseSoundStream>(std::move(*stream))] {
    name_this_thread();
    done->set_value(stream->play_to_end(sound.data));
  }).detach();
  if (!wait || played.wait_for(sound.duration() + platform::kPulseStreamBuffer) != std::future_status::ready) {
    return Status::success();
  }
  return played.get();
}

struct FirstWayAnswer {
  bool busy = false;  // another sound held the first way: nothing was played
  std::optional<SoundOutputFailure> failure;
};

FirstWayAnswer play_first_way_alone(const SoundWays& ways, const PcmSound& sound) {
  if (g_first_way_busy.exchange(true)) return {true, std::nullopt};
  FirstWayAnswer answer{false, ways.multimedia(sound, {})};
  g_first_way_busy.store(false);
  return answer;
}

// The first way for a waited sound, on a thread of its own: the caller goes on once
// the sound has been heard, while its sink plays out (and holds the first way) without
// it. A sound server that hangs is waited for no longer than the sound and the margin.
FirstWayAnswer play_first_way_heard(const SoundWays& ways, Bytes bytes, const PcmSound& sound) {
  if (g_first_way_busy.exchange(true)) return {true, std::nullopt};
  auto answer = std::make_shared<std::promise<std::optional<SoundOutputFailure>>>();
  auto told = std::make_shared<std::atomic<bool>>(false);
  const auto tell = [answer, told](std::optional<SoundOutputFailure> failure) {
    if (!told->exchange(true)) answer->set_value(std::move(failure));
  };
  std::future<std::optional<SoundOutputFailure>> heard = answer->get_future();
  try {
    std::thread([ways, bytes, sound, tell] {
      name_this_thread();
      const auto failure = ways.multimedia(sound, [&] { tell(std::nullopt); });
      g_first_way_busy.store(false);
      tell(failure);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the sound is played out on the caller's own.
    FirstWayAnswer answer{false, ways.multimedia(sound, {})};
    g_first_way_busy.store(false);
    return answer;
  }
  if (heard.wait_for(sound.duration() + kWaitMargin) != std::future_status::ready) return {false, std::nullopt};
  return {false, heard.get()};
}

void play_in_webview(Bytes bytes, std::string_view name, bool wait) {
  SoundWebViewPlayer player;
  {
    std::lock_guard lock(g_mutex);
    player = g_webview;
  }
  if (player) player(std::move(bytes), std::string(name), wait);
}

void second_way(const SoundWays& ways, Bytes bytes, const std::optional<PcmSound>& sound, std::string_view name,
                bool wait) {
  Status played = sound ? ways.second(bytes, *sound, wait) : Status(AppError::other("not a playable WAV"));
  if (played) return;
  log::warn(kTarget, "PulseAudio playback failed for {} ({}), trying webview fallback", name,
            played.error().message());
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

SoundWays default_sound_ways() {
  return {platform::play_sound_multimedia, pulse_way};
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
  Bytes bytes = sound_bytes(file_name);
  if (!bytes) return;
  const SoundWays ways = current_ways();
  auto decoded = decode_wav(*bytes);
  if (!decoded) {
    log::warn(kTarget, "Capture sound decode failed: {}", decoded.error().message());
    second_way(ways, std::move(bytes), std::nullopt, file_name, wait);
    return;
  }
  const PcmSound sound = *decoded;
  if (wait) {
    const FirstWayAnswer first = play_first_way_heard(ways, bytes, sound);
    if (!first.busy && !first.failure) return;
    if (first.failure && first.failure->step == SoundOutputFailure::Step::Output) {
      log::warn(kTarget, "Capture sound output unavailable: {}", first.failure->reason);
    } else if (first.failure) {
      log::warn(kTarget, "Capture sound sink failed: {}", first.failure->reason);
    }
  } else {
    try {
      // Each unwaited sound has its own stream, so two chimes in a row overlap.
      std::thread([ways, bytes, sound, name = std::string(file_name)] {
        name_this_thread();
        if (play_first_way_alone(ways, sound).busy) second_way(ways, bytes, sound, name, false);
      }).detach();
      return;
    } catch (const std::system_error&) {
    }
  }
  second_way(ways, std::move(bytes), sound, file_name, wait);
}

}  // namespace pixtrove
