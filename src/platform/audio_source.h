#pragma once
// Recording streams of the sound server: the monitor of the default playback device
// (what the computer plays) and the default input device, each read in short
// fragments by the thread that opened it. Never starts a sound server.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"

namespace pixtrove::platform {

enum class PcmSampleFormat { S16, F32, Other };

struct AudioStreamSpec {
  PcmSampleFormat format = PcmSampleFormat::Other;
  std::string format_name;  // "I16", "F32", "U8", "I32", ...
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
};

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // The format the data arrives in (native-endian interleaved samples).
  virtual const AudioStreamSpec& spec() const = 0;
  // Waits at most timeout for data and hands every fragment that arrived to sink.
  // Fails (capture failure) when the stream or the server connection has ended.
  virtual Status read(std::chrono::milliseconds timeout,
                      const std::function<void(const std::uint8_t* data, std::size_t bytes)>& sink) = 0;
  // By the server's own clock, how long before now the next frame to read was
  // captured (its stream time less its latency for our read position). While the
  // source sends nothing, no earlier than the server's last word that nothing was
  // waiting. Nothing while the server has not told.
  virtual std::optional<std::chrono::microseconds> read_position_age() = 0;
  // By the server's own answers: for how long it has written nothing for this stream
  // (its write position stood still across answers that came one after another). A
  // request it left unanswered, or a long wait between answers, starts the count
  // afresh: a server held up by a busy machine writes nothing either, and then sends
  // its backlog. Nothing while the server has not told.
  virtual std::optional<std::chrono::microseconds> quiet_for() = 0;
};

// The monitor of the default sink as float32 stereo at rate, in fragments of about 10 ms.
Result<std::unique_ptr<AudioSource>> open_system_sound_source(std::uint32_t rate);

// The default input device in its own format, rate and channels. "No microphone
// device" when there is none (a monitor standing in as the default counts as none).
// A format other than 16-bit integer or 32-bit float is opened all the same and
// reported through spec().
Result<std::unique_ptr<AudioSource>> open_microphone_source();

}  // namespace pixtrove::platform
