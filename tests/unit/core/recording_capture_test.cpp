/*
 * Checks three parts of recording without capturing anything: the pacing of frames, the choice of
 * display, and fitting the sound to a given length. The pacer is handed made-up time points, so
 * the test never waits.
 */
#include <gtest/gtest.h>

#include "unit/core/temp_dir.h"
#include "services/recording_finish.h"
#include "services/recording_pipeline.h"
#include "services/video_capture.h"

namespace pixtrove {
namespace {

using namespace std::chrono_literals;
using Clock = FramePacer::Clock;

TEST(FramePacer, every_tick_is_owed_once_also_when_late) {
  FramePacer pacer(30);
  const Clock::time_point t0{};
  EXPECT_EQ(pacer.owed(t0), 0u);  // not started
  pacer.start(t0);
  struct Step {
    std::chrono::microseconds at;
    std::uint64_t owed;  // then written
  } steps[] = {
      {0us, 1},        // tick 0 at once
      {20'000us, 0},   // before tick 1
      {33'334us, 1},   // tick 1
      {150'000us, 3},  // ticks 2, 3, 4 owed after a stall: none skipped
      {166'667us, 1},  // tick 5
      {166'700us, 0},
  };
  for (const auto& s : steps) {
    // owed is the number of ticks due by now minus those written. At 150 ms ticks 0 to 4 are due,
    // the last at 133.3 ms, and two are written, so three are owed.
    EXPECT_EQ(pacer.owed(t0 + s.at), s.owed) << s.at.count();
    pacer.wrote(pacer.owed(t0 + s.at));
  }
  EXPECT_EQ(pacer.written(), 6u);
  EXPECT_EQ(pacer.next_due(), t0 + pacer.interval() * 6);
  // Ten seconds at 30 fps: ticks 0 … 300 are due at the tenth second.
  EXPECT_EQ(pacer.owed(t0 + 10s) + pacer.written(), 301u);
  // A rate of zero is treated as one frame a second, which avoids dividing by zero.
  FramePacer zero(0);
  EXPECT_EQ(zero.interval(), std::chrono::duration_cast<Clock::duration>(1s));
}

TEST(RecordingDisplay, chosen_by_id_else_primary_else_first) {
  using platform::Display;
  const std::vector<Display> displays = {
      {1280, 0, 1024, 768, false, "B"},
      {0, 0, 1280, 720, true, "A"},
      {-1920, 0, 1920, 1080, false, "C"},
  };
  const auto id_b = static_cast<std::int64_t>(display_identifier(1280, 0, 1024, 768));
  EXPECT_EQ(choose_recording_display(displays, id_b), 0u);
  EXPECT_EQ(choose_recording_display(displays, std::nullopt), 1u);
  EXPECT_EQ(choose_recording_display(displays, 12345), 1u);  // no longer connected: the primary
  std::vector<Display> none_primary = displays;
  none_primary[1].primary = false;
  EXPECT_EQ(choose_recording_display(none_primary, std::nullopt), 2u);  // leftmost
  // An empty list also gives 0, so a caller must check for displays before using the index.
  EXPECT_EQ(choose_recording_display({}, std::nullopt), 0u);
  // The top bit stays clear, so an identifier cast to a signed 64-bit value, as id_b is, never
  // turns negative.
  EXPECT_EQ(display_identifier(0, 0, 1920, 1080) >> 63, 0u);
}

TEST(RecordingPadding, pcm_padded_with_silence_or_cut_to_the_video) {
  testing::TempDir dir;
  const auto pcm = dir.write("audio.pcm", std::string(1000, '\x7f'));
  ASSERT_TRUE(fit_pcm_length(pcm, 1600).ok());
  const std::string padded = testing::read_all(pcm);
  ASSERT_EQ(padded.size(), 1600u);
  EXPECT_EQ(padded.substr(0, 1000), std::string(1000, '\x7f'));
  EXPECT_EQ(padded.substr(1000), std::string(600, '\0'));
  // The same call also shortens: 1600 bytes become 400.
  ASSERT_TRUE(fit_pcm_length(pcm, 400).ok());
  EXPECT_EQ(file_size_or_zero(pcm), 400u);
  EXPECT_FALSE(fit_pcm_length(dir.path() / "missing.pcm", 4).ok());  // never created
  EXPECT_EQ(file_size_or_zero(dir.path() / "missing.pcm"), 0u);
}

}  // namespace
}  // namespace pixtrove
