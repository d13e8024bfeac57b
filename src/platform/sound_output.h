#pragma once
// Playing a decoded sound on the default output device until it has ended. Two ways
// of the same shape: Qt Multimedia, and a PulseAudio stream of our own (the second
// way, for when the first cannot play). Both fail fast without a sound server.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace pixtrove::platform {

// Integer PCM, interleaved, little endian; `data` holds whole frames and must stay
// valid while it plays.
struct PcmSound {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;  // 8 (unsigned), 16, 24 or 32 (signed)
  std::string_view data;

  std::chrono::milliseconds duration() const;
};

// Which step of the first way failed: the device, or the sink on it.
struct SoundOutputFailure {
  enum class Step { Output, Sink } step;
  std::string reason;
};

// Qt Multimedia on the default output device; blocks until the sound has played
// (bounded by its length plus a margin). Runs an event loop of its own, so it may be
// called on any thread.
std::optional<SoundOutputFailure> play_sound_multimedia(const PcmSound& sound);

// A PulseAudio playback stream on the default sink (libpulse's simple API); opening
// fails at once when no server answers.
class PulseSoundStream {
 public:
  static Result<std::unique_ptr<PulseSoundStream>> open(const PcmSound& format, const char* stream_name);
  virtual ~PulseSoundStream() = default;
  // Writes the sound and waits until the server has played it.
  virtual Status play_to_end(std::string_view data) = 0;
};

}  // namespace pixtrove::platform
