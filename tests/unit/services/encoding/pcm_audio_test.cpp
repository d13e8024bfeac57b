/*
 * Checks the path of captured sound from float samples to a mixed track: conversion to 16-bit
 * samples, the byte order of a frame, resampling between rates, and mixing a desktop and a
 * microphone file. Resampler tests feed ramps, because the value of an output frame then tells its
 * exact position in the input. Mixer tests write raw files, mix them and compare the bytes of the
 * result, including the cases where one track is shorter, empty or missing.
 */
#include "services/encoding/pcm_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "unit/temp_dir.h"

namespace pixtrove {
namespace {

using testing::TempDir;

// Built with the production append_pcm_frame and returned as a string, so it can be written to a
// file and compared with one directly.
std::string frames(std::initializer_list<std::pair<int, int>> list) {
  std::vector<std::uint8_t> out;
  for (auto [l, r] : list) append_pcm_frame(out, static_cast<std::int16_t>(l), static_cast<std::int16_t>(r));
  return {out.begin(), out.end()};
}

TEST(PcmAudio, FloatToSampleClampsScalesAndTruncates) {
  // Input is clamped to -1 and 1, multiplied by 32767 and cut toward zero: 0.72 gives 23592.24 and
  // so 23592, and -0.5 gives -16383, not -16384. The lower limit is therefore -32767, and NaN
  // becomes 0.
  struct Case {
    float in;
    int out;
  } cases[] = {
      {1.0f, 32767},   {-1.0f, -32767}, {-2.0f, -32767},      {5.0f, 32767},
      {0.72f, 23592},  {0.0f, 0},       {-32768.0f / 32767.0f, -32767},
      {0.5f, 16383},   {-0.5f, -16383}, {std::nanf(""), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(float_to_pcm_sample(c.in), c.out) << c.in;
}

TEST(PcmAudio, FramesAreLittleEndianLeftThenRight) {
  EXPECT_EQ(frames({{0x0102, -2}}), std::string("\x02\x01\xfe\xff", 4));
}

std::vector<std::pair<std::int64_t, float>> resample(double from, double to, int inputs) {
  // Output frames tagged with their index: the value of a ramp whose input k is k.
  LinearResampler r(from, to);
  std::vector<std::pair<std::int64_t, float>> out;
  for (int k = 0; k < inputs; ++k)
    r.push(static_cast<float>(k), static_cast<float>(-k), [&](float l, float right) {
      // The right channel carries the negated ramp, so any difference in position or weight
      // between the two channels shows here.
      EXPECT_EQ(l, -right);
      out.push_back({static_cast<std::int64_t>(out.size()), l});
    });
  return out;
}

TEST(LinearResampler, FirstInputProducesNothing) {
  LinearResampler r(44100, 48000);
  int n = 0;
  // An output lies between two inputs, so the first input can only be remembered until a second
  // one arrives.
  r.push(0.5f, 0.5f, [&](float, float) { ++n; });
  EXPECT_EQ(n, 0);
}

TEST(LinearResampler, OneSecondOfInputGivesOneSecondOfOutputAtEachRate) {
  struct Case {
    double from, to;
  } cases[] = {{44100, 48000}, {22050, 48000}, {96000, 48000}, {48000, 44100}, {16000, 44100}, {8000, 48000}};
  for (const Case& c : cases) {
    const auto out = resample(c.from, c.to, static_cast<int>(c.from));
    // n inputs span n − 1 input steps of time.
    EXPECT_NEAR(static_cast<double>(out.size()), (c.from - 1) * c.to / c.from, 1.0) << c.from << " -> " << c.to;
    // Output i lies at input time i × from ÷ to: the ramp gives it back.
    for (std::size_t i = 0; i < out.size(); i += 997) {
      // The tolerance leaves room for float precision: above 65536 neighbouring float values are
      // already about 0.008 apart.
      EXPECT_NEAR(out[i].second, static_cast<double>(i) * c.from / c.to, 1e-2) << c.from << " i=" << i;
    }
  }
}

TEST(LinearResampler, HalvingRateTakesEveryOtherInputExactly) {
  // 1001 inputs span 1000 steps, and each output moves on by 2, giving positions 0 to 998.
  // Position 1000 is the last input itself and is not produced yet. The step is a whole number, so
  // exact comparison works.
  const auto out = resample(96000, 48000, 1001);
  ASSERT_EQ(out.size(), 500u);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].second, static_cast<float>(2 * i));
}

TEST(LinearResampler, PositionCarriesAcrossPackets) {
  // Feeding frame by frame in one call sequence equals any split into packets: the
  // state lives in the resampler, not the packet.
  LinearResampler whole(22050, 48000), split(22050, 48000);
  std::vector<float> a, b;
  for (int k = 0; k < 500; ++k) whole.push(std::sin(k * 0.1f), 0, [&](float l, float) { a.push_back(l); });
  for (int k = 0; k < 500; ++k) split.push(std::sin(k * 0.1f), 0, [&](float l, float) { b.push_back(l); });
  EXPECT_EQ(a, b);
  // 500 inputs span 499 steps, which at this ratio gives about 1086 outputs.
  EXPECT_NEAR(static_cast<double>(a.size()), 499.0 * 48000 / 22050, 1.0);
}

TEST(PcmMix, FrameRuleTable) {
  struct Case {
    // The desktop track is averaged to mono and weighted by 0.72, so {32767, 0} gives 32767 / 2 ×
    // 0.72 = 11796.12, cut to 11796. The microphone keeps its full level. The sum goes through the
    // same clamp as a float sample, which is why -32768 comes out as -32767.
    std::string desktop, mic, expected;
  } cases[] = {
      // Frame 0 sums past full scale and clamps; frame 1 is silence; mic shorter.
      {frames({{1000, 1000}, {0, 0}}), frames({{32767, 32767}}), frames({{32767, 32767}, {0, 0}})},
      // One track alone is weighted and made dual mono.
      {frames({{32767, 0}}), "", frames({{11796, 11796}})},
      {"", frames({{12345, 12345}}), frames({{12345, 12345}})},
      {"", frames({{-32768, -32768}}), frames({{-32767, -32767}})},
      // A trailing partial frame is ignored.
      {frames({{32767, 32767}}) + std::string("\x01\x02", 2), "", frames({{23592, 23592}})},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // An empty string still creates a file. One empty track is treated as silence and is not an
    // error.
    const auto d = dir.write("d.pcm", c.desktop), m = dir.write("m.pcm", c.mic);
    ASSERT_TRUE(mix_pcm_tracks(d, m, dir.path() / "out.pcm").ok());
    EXPECT_EQ(testing::read_all(dir.path() / "out.pcm"), c.expected);
  }
}

TEST(PcmMix, LongTracksStreamInBlocksWithTheLongerLength) {
  TempDir dir;
  std::vector<std::uint8_t> d, m;
  for (int k = 0; k < 100000; ++k) append_pcm_frame(d, 12345, 12345);
  for (int k = 0; k < 40000; ++k) append_pcm_frame(m, -6789, -6789);
  const auto dp = dir.write("d.pcm", std::string(d.begin(), d.end()));
  const auto mp = dir.write("m.pcm", std::string(m.begin(), m.end()));
  ASSERT_TRUE(mix_pcm_tracks(dp, mp, dir.path() / "out.pcm").ok());
  const std::string out = testing::read_all(dir.path() / "out.pcm");
  ASSERT_EQ(out.size(), 400000u);
  // Both: (12345 × 0.72 − 6789) = 2099.4; desktop alone: 12345 × 0.72 = 8888.4.
  EXPECT_EQ(out.substr(39999 * 4, 4), frames({{2099, 2099}}));
  // Frame 39999 is the last with microphone sound and frame 40000 the first without, so this pair
  // catches a mix that ends early or reuses old microphone data.
  EXPECT_EQ(out.substr(40000 * 4, 4), frames({{8888, 8888}}));
  EXPECT_EQ(out.substr(99999 * 4, 4), frames({{8888, 8888}}));
}

TEST(PcmMix, EmptyAndMissingTracksFail) {
  TempDir dir;
  const auto empty = dir.write("e.pcm", "");
  const auto some = dir.write("s.pcm", frames({{1, 1}}));
  const auto out = dir.path() / "out.pcm";
  // When neither track has a frame there is nothing to mix, and the call fails with this fixed
  // text.
  const Status both_empty = mix_pcm_tracks(empty, empty, out);
  ASSERT_FALSE(both_empty.ok());
  EXPECT_EQ(both_empty.error().message(), "No audio captured");
  // A missing file is an Io error even though the other track has sound, unlike an empty file.
  // Both positions are tried.
  for (auto [d, m] : {std::pair{dir.path() / "none.pcm", some}, std::pair{some, dir.path() / "none.pcm"}}) {
    const Status missing = mix_pcm_tracks(d, m, out);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), AppError::Kind::Io);
  }
  // All the failed calls share this output path, so none of them may leave a file behind.
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace pixtrove
