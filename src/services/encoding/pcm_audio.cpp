/*
 * Converts, resamples and mixes 16-bit stereo PCM. The part of LinearResampler kept here works out
 * which output frames belong to one input step and where each lies between two input frames; push
 * does the interpolation and moves the position on. mix_pcm_tracks reads two track files side by
 * side in blocks and sends each pair of frames through mix_pcm_frame, which takes an absent frame
 * as silence.
 */
#include "services/encoding/pcm_audio.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

namespace pixtrove {

// 0.5 gives 16383.5, cut to 16383; -1 gives -32767, so -32768 does not come out.
std::int16_t float_to_pcm_sample(float x) {
  const float clamped = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::clamp(clamped, -32768.0f, 32767.0f));
}

void append_pcm_frame(std::vector<std::uint8_t>& out, std::int16_t left, std::int16_t right) {
  const auto l = static_cast<std::uint16_t>(left);
  const auto r = static_cast<std::uint16_t>(right);
  const std::uint8_t frame[kPcmFrameBytes] = {static_cast<std::uint8_t>(l & 0xff), static_cast<std::uint8_t>(l >> 8),
                                              static_cast<std::uint8_t>(r & 0xff), static_cast<std::uint8_t>(r >> 8)};
  out.insert(out.end(), frame, frame + kPcmFrameBytes);
}

// Both rates serve as divisors later, so zero and negative rates are raised to 1.
LinearResampler::LinearResampler(double source_rate, double target_rate)
    : source_rate_(std::max(source_rate, 1.0)), target_rate_(std::max(target_rate, 1.0)) {}

namespace {
// Casting a double outside the 64-bit range is undefined, so such values are pinned to the ends;
// 9.2e18 lies just below 2^63.
std::int64_t to_index(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}
}  // namespace

// The outputs i with i × source ÷ target in [position, position + 1).
LinearResampler::Step LinearResampler::step_outputs() const {
  // From 44100 to 48000 Hz, position 0 gives first 0 and end ceil(1.088) = 2, so outputs 0 and 1;
  // position 1 gives output 2 alone. One step's end is the same expression as the next step's
  // first, so no output is dropped or repeated. When the target rate is lower, some steps produce
  // nothing.
  const double first = std::ceil(position_ / source_rate_ * target_rate_);
  const double end = std::ceil((position_ + 1) / source_rate_ * target_rate_);
  return {to_index(first), to_index(end)};
}

float LinearResampler::fraction(std::int64_t index) const {
  // Output 1 of that example lies at 1 / 48000 × 44100 = 0.919 of the way to the current frame.
  // The clamp absorbs rounding that would land just outside the step.
  const double t = static_cast<double>(index) / target_rate_ * source_rate_ - position_;
  return static_cast<float>(std::clamp(t, 0.0, 1.0));
}

namespace {

std::int16_t read_sample(const std::uint8_t* p) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

// A sum and not an average: with 10000 in both channels, the weight 0.36 gives about 7200 and the
// weight 0.5 about 10000 again.
float frame_sum(const std::uint8_t* frame) {
  return static_cast<float>(read_sample(frame)) / 32767.0f + static_cast<float>(read_sample(frame + 2)) / 32767.0f;
}

// Reads errno, so it has to be called right after the failure, before another call can change it.
AppError io_error_for(const std::filesystem::path& path) {
  return AppError::io(std::string(std::strerror(errno)) + " (" + path.string() + ")");
}

}  // namespace

void mix_pcm_frame(const std::uint8_t* desktop, const std::uint8_t* mic, std::uint8_t* out) {
  const float d = desktop ? frame_sum(desktop) * 0.36f : 0.0f;
  const float m = mic ? frame_sum(mic) * 0.5f : 0.0f;
  const auto v = static_cast<std::uint16_t>(float_to_pcm_sample(d + m));
  out[0] = out[2] = static_cast<std::uint8_t>(v & 0xff);
  out[1] = out[3] = static_cast<std::uint8_t>(v >> 8);
}

Status mix_pcm_tracks(const std::filesystem::path& desktop, const std::filesystem::path& mic,
                      const std::filesystem::path& output) {
  std::ifstream d(desktop, std::ios::binary);
  if (!d) return io_error_for(desktop);
  std::ifstream m(mic, std::ios::binary);
  if (!m) return io_error_for(mic);
  std::error_code ec;
  const auto d_size = std::filesystem::file_size(desktop, ec);
  if (ec) return AppError::io(ec.message());
  const auto m_size = std::filesystem::file_size(mic, ec);
  if (ec) return AppError::io(ec.message());
  // Checked before the output is opened, since opening it empties a file that is already there.
  if (d_size == 0 && m_size == 0) return AppError::other("No audio captured");

  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  if (!out) return io_error_for(output);
  constexpr std::size_t kBlockFrames = 16384;
  std::vector<std::uint8_t> a(kBlockFrames * kPcmFrameBytes), b(a.size()), mixed(a.size());
  const std::uint64_t frames = std::max(d_size, m_size) / kPcmFrameBytes;
  const std::uint64_t d_frames = d_size / kPcmFrameBytes, m_frames = m_size / kPcmFrameBytes;
  for (std::uint64_t done = 0; done < frames;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockFrames, frames - done));
    // The comparison keeps the unsigned difference from wrapping once the shorter track has ended.
    // With 20000 desktop frames the second block gets 3616 of them and later blocks 0.
    const std::size_t dn = static_cast<std::size_t>(std::min<std::uint64_t>(n, d_frames > done ? d_frames - done : 0));
    const std::size_t mn = static_cast<std::size_t>(std::min<std::uint64_t>(n, m_frames > done ? m_frames - done : 0));
    if (dn && !d.read(reinterpret_cast<char*>(a.data()), static_cast<std::streamsize>(dn * kPcmFrameBytes)))
      return AppError::io("cannot read " + desktop.string());
    if (mn && !m.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(mn * kPcmFrameBytes)))
      return AppError::io("cannot read " + mic.string());
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t at = k * kPcmFrameBytes;
      // Past a track's end its buffer still holds samples of an earlier block, hence the null
      // pointer.
      mix_pcm_frame(k < dn ? &a[at] : nullptr, k < mn ? &b[at] : nullptr, &mixed[at]);
    }
    if (!out.write(reinterpret_cast<const char*>(mixed.data()), static_cast<std::streamsize>(n * kPcmFrameBytes)))
      return io_error_for(output);
    done += n;
  }
  // Buffered bytes may be written only at the close, so a full disk can first show up here.
  out.close();
  if (!out) return io_error_for(output);
  return Status::success();
}

}  // namespace pixtrove
