#pragma once
// The recording's PCM frame format (s16le, two channels interleaved, 4 bytes a
// frame, no header) and the pure steps on it: sample conversion, the linear
// resampler of the microphone and the mix of two tracks.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/result.h"

namespace pixtrove {

inline constexpr std::size_t kPcmFrameBytes = 4;

// Clamps to -1..1, scales by 32767 and truncates toward zero, in 32-bit float.
std::int16_t float_to_pcm_sample(float x);

// Appends one frame, little-endian, left then right.
void append_pcm_frame(std::vector<std::uint8_t>& out, std::int16_t left, std::int16_t right);

// Turns each input frame of another rate into the output frames whose time falls in
// its step, interpolating between the previous and the current input frame. The
// position keeps counting across calls, so packets join without a seam.
class LinearResampler {
 public:
  LinearResampler(double source_rate, double target_rate);

  // Calls emit(left, right) for every output frame this input frame produces.
  template <typename Emit>
  void push(float left, float right, Emit&& emit);

 private:
  struct Step {
    std::int64_t first;
    std::int64_t end;
  };
  Step step_outputs() const;
  float fraction(std::int64_t index) const;

  double source_rate_;
  double target_rate_;
  double position_ = 0;
  float previous_[2] = {0, 0};
  float current_[2] = {0, 0};
  bool started_ = false;
};

template <typename Emit>
void LinearResampler::push(float left, float right, Emit&& emit) {
  if (!started_) {
    previous_[0] = current_[0] = left;
    previous_[1] = current_[1] = right;
    started_ = true;
    position_ = 0;
    return;
  }
  previous_[0] = current_[0];
  previous_[1] = current_[1];
  current_[0] = left;
  current_[1] = right;
  const Step s = step_outputs();
  for (std::int64_t i = s.first; i < s.end; ++i) {
    const float t = fraction(i);
    emit(previous_[0] * (1 - t) + current_[0] * t, previous_[1] * (1 - t) + current_[1] * t);
  }
  position_ += 1;
}

// The mix of a system-sound frame and a microphone frame (either may be absent):
// desktop weighted 0.36, microphone 0.5, summed, clamped, written as dual mono.
void mix_pcm_frame(const std::uint8_t* desktop, const std::uint8_t* mic, std::uint8_t* out);

// Mixes two track files into the output file (replacing it), as long as the longer
// track; a trailing partial frame is ignored. Streams in blocks, so an hour-long
// recording never sits in memory. "No audio captured" when both are empty; a track
// that cannot be read is an input/output error.
Status mix_pcm_tracks(const std::filesystem::path& desktop, const std::filesystem::path& mic,
                      const std::filesystem::path& output);

}  // namespace pixtrove
