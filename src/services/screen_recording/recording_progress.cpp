/*
 * Turns the time since a recording's first frame into a launcher progress bar. A start shows zero
 * at once, then a repeating timer reads the shared recording state for each update. Start and stop
 * both raise a generation number under one mutex, which tells a late tick that its recording is no
 * longer current.
 */
#include "services/screen_recording/recording_progress.h"

#include <algorithm>
#include <mutex>

#include "core/runtime.h"
#include "platform/launcher_progress.h"

namespace pixtrove {
namespace {

constexpr std::chrono::seconds kProgressPeriod{1};

// Held around every update, so a tick in flight never shows the bar again after the
// stop took it away.
std::mutex g_progress_mutex;
std::uint64_t g_generation = 0;
std::shared_ptr<runtime::TimerHandle> g_timer;

}  // namespace

double recording_progress_fraction(std::optional<RecordingClock::time_point> first_frame,
                                   RecordingClock::time_point now, std::chrono::seconds clip) {
  // The clip check also keeps the division below from dividing by zero.
  if (!first_frame || clip.count() <= 0 || now <= *first_frame) return 0.0;
  const std::chrono::duration<double> passed = now - *first_frame;
  // With a 60 s clip, 15 s passed gives 0.25, and 75 s is capped at 1.0.
  return std::min(1.0, passed.count() / static_cast<double>(clip.count()));
}

void start_recording_progress(std::shared_ptr<RecordingShared> shared, std::uint64_t clip_seconds) {
  const auto clip = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(clip_seconds));
  std::lock_guard lock(g_progress_mutex);
  if (g_timer) g_timer->cancel();
  const std::uint64_t mine = ++g_generation;
  auto show = [shared, clip, mine] {
    std::lock_guard held(g_progress_mutex);
    if (g_generation != mine) return;
    const double fraction = recording_progress_fraction(shared->first_frame(), RecordingClock::now(), clip);
    (void)platform::set_launcher_progress(fraction);
  };
  (void)platform::set_launcher_progress(0.0);
  g_timer = runtime::run_every(kProgressPeriod, show);
}

void stop_recording_progress() {
  std::lock_guard lock(g_progress_mutex);
  // A tick already waiting for the mutex finds its number outdated and returns, even if the cancel
  // comes too late for it.
  ++g_generation;
  if (g_timer) g_timer->cancel();
  g_timer = nullptr;
  (void)platform::set_launcher_progress(std::nullopt);
}

}  // namespace pixtrove
