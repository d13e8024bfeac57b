#pragma once
// Playing a decoded sound on the default output device until it has ended, on a
// PulseAudio stream of our own; it fails fast without a sound server.
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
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

// How much of a sound the PulseAudio stream below holds beyond what has been played.
inline constexpr std::chrono::milliseconds kPulseStreamBuffer{150};

// A PulseAudio playback stream on the default sink (libpulse's simple API) that holds
// at most kPulseStreamBuffer ahead of what has been played; opening fails at once when
// no server answers.
class PulseSoundStream {
 public:
  static Result<std::unique_ptr<PulseSoundStream>> open(const PcmSound& format, const char* stream_name);
  virtual ~PulseSoundStream() = default;
  // Writes the sound and waits until the server has played it. A `stop` drops what is
  // left and returns as played, once the server has taken the piece being written.
  virtual Status play_to_end(std::string_view data, std::stop_token stop) = 0;
};

}  // namespace pixtrove::platform
