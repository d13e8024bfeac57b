/*
 * Checks recording_progress_fraction with a table of fixed time points: elapsed time since the
 * first frame over clip length, held between 0 and 1. No real clock is read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "services/screen_recording/recording_progress.h"

using namespace pixtrove;
using namespace std::chrono_literals;

TEST(RecordingProgress, the_launcher_shows_the_share_of_the_clip_since_the_first_frame) {
  const RecordingClock::time_point start{std::chrono::seconds(1000)};
  struct Case {
    const char* what;
    std::optional<RecordingClock::time_point> first;
    RecordingClock::time_point now;
    std::chrono::seconds clip;
    double fraction;
  } cases[] = {
      {"no frame yet", std::nullopt, start + 5s, 30s, 0.0},
      {"at the first frame", start, start, 30s, 0.0},
      {"a quarter in", start, start + 7500ms, 30s, 0.25},
      {"at the clip's end", start, start + 30s, 30s, 1.0},
      {"late past the end", start, start + 45s, 30s, 1.0},
      {"a clock that went back", start, start - 1s, 30s, 0.0},
      {"no clip length", start, start + 5s, 0s, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(recording_progress_fraction(c.first, c.now, c.clip), c.fraction) << c.what;
  }
}
