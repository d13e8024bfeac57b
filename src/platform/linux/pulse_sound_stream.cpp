#include <pulse/error.h>
#include <pulse/simple.h>
#include <pulse/timeval.h>

#include <algorithm>

#include "platform/sound_output.h"

namespace pixtrove::platform {
namespace {

std::optional<pa_sample_format_t> pulse_format(std::uint16_t bits) {
  switch (bits) {
    case 8: return PA_SAMPLE_U8;
    case 16: return PA_SAMPLE_S16LE;
    case 24: return PA_SAMPLE_S24LE;
    case 32: return PA_SAMPLE_S32LE;
    default: return std::nullopt;
  }
}

// How much one write hands over: a playing stream sees a stop within that much of the sound.
constexpr std::chrono::milliseconds kWritePiece{50};

class SimplePulseStream final : public PulseSoundStream {
 public:
  SimplePulseStream(pa_simple* stream, std::size_t piece_bytes) : stream_(stream), piece_bytes_(piece_bytes) {}
  ~SimplePulseStream() override { pa_simple_free(stream_); }

  Status play_to_end(std::string_view data, std::stop_token stop) override {
    int error = 0;
    for (std::size_t at = 0; at < data.size() && !stop.stop_requested(); at += piece_bytes_) {
      if (pa_simple_write(stream_, data.data() + at, std::min(piece_bytes_, data.size() - at), &error) < 0) {
        return AppError::other(pa_strerror(error));
      }
    }
    if (stop.stop_requested()) {
      pa_simple_flush(stream_, &error);
      return Status::success();
    }
    if (pa_simple_drain(stream_, &error) < 0) return AppError::other(pa_strerror(error));
    return Status::success();
  }

 private:
  pa_simple* stream_;
  std::size_t piece_bytes_;
};

}  // namespace

Result<std::unique_ptr<PulseSoundStream>> PulseSoundStream::open(const PcmSound& format, const char* stream_name) {
  const auto sample_format = pulse_format(format.bits_per_sample);
  if (!sample_format) {
    return AppError::other("unsupported sample size " + std::to_string(format.bits_per_sample) + " bits");
  }
  if (format.channels == 0 || format.channels > PA_CHANNELS_MAX) return AppError::other("unsupported channel count");
  const pa_sample_spec spec{*sample_format, format.sample_rate, std::uint8_t(format.channels)};
  if (!pa_sample_spec_valid(&spec)) return AppError::other("invalid sample format");
  // The server's default buffer is two seconds; a small one keeps what is still to be
  // heard once a write has returned as short as the device can play it.
  const std::uint32_t unset = std::uint32_t(-1);
  const auto target = std::uint32_t(pa_usec_to_bytes(kPulseStreamBuffer.count() * PA_USEC_PER_MSEC, &spec));
  const pa_buffer_attr buffer{unset, target, unset, unset, unset};
  int error = 0;
  pa_simple* stream =
      pa_simple_new(nullptr, "Pixtrove", PA_STREAM_PLAYBACK, nullptr, stream_name, &spec, nullptr, &buffer, &error);
  if (!stream) return AppError::other(pa_strerror(error));
  const auto piece = std::size_t(pa_usec_to_bytes(kWritePiece.count() * PA_USEC_PER_MSEC, &spec));
  return std::unique_ptr<PulseSoundStream>(new SimplePulseStream(stream, std::max(piece, pa_frame_size(&spec))));
}

std::chrono::milliseconds PcmSound::duration() const {
  const std::uint64_t frame = std::uint64_t(channels) * ((bits_per_sample + 7) / 8);
  if (frame == 0 || sample_rate == 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(data.size() / frame * 1000 / sample_rate);
}

}  // namespace pixtrove::platform
