#pragma once
// A standard recording's share of its clip length on the app's launcher, so a dock
// shows that it runs (and how far) while the window is hidden.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "services/encoding/recording_session.h"

namespace pixtrove {

// The share of `clip` that has passed since `first_frame`, 0 before the first frame.
double recording_progress_fraction(std::optional<RecordingClock::time_point> first_frame,
                                   RecordingClock::time_point now, std::chrono::seconds clip);

// Shows the recording's progress now and about once a second until
// stop_recording_progress; a new start replaces a running one.
void start_recording_progress(std::shared_ptr<RecordingShared> shared, std::uint64_t clip_seconds);
// Takes the bar away.
void stop_recording_progress();

}  // namespace pixtrove
