/*
 * Reports on the running dashcam from the application state, empties its ring, and keeps the shown
 * cache size up to date. The session cell is read only to copy out what is needed; ring and file
 * work follow once it is released. refresh_dashcam_cache_bytes stores the size in video_session,
 * from where dashcam_cache_stats reads it back. A repeating timer calls the same refresh and ends
 * itself once no recording is active.
 */
#include "services/dashcam/dashcam_session.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "core/runtime.h"
#include "services/dashcam/dashcam_segments.h"
#include "services/encoding/recording_session.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

constexpr auto kCacheRefreshPeriod = std::chrono::milliseconds(900);

// Both are null without a session. The ring is preferred when there is one; otherwise the byte
// counter in shared is used.
struct CacheSource {
  std::shared_ptr<SharedDashcamRing> ring;
  std::shared_ptr<RecordingShared> shared;
};

// References only: the cell is never held across file work or another cell's lock.
CacheSource cache_source() {
  return app_state().dashcam_session.read([](const std::shared_ptr<RecordingSession>& session) {
    if (!session || !session->pipeline) return CacheSource{};
    return CacheSource{session->pipeline->shared_ring, session->pipeline->shared};
  });
}

std::mutex g_refresh_mutex;
std::shared_ptr<runtime::TimerHandle> g_refresh_timer;
std::uint64_t g_refresh_generation = 0;

}  // namespace

bool RunningDashcam::stopping() const { return shared && shared->stop_flag.load(); }

std::optional<RunningDashcam> running_dashcam() {
  return app_state().dashcam_session.read(
      [](const std::shared_ptr<RecordingSession>& session) -> std::optional<RunningDashcam> {
        // A recording that is not a dashcam gives nothing here, though its bytes still show
        // through cache_source.
        if (!session || !session->dashcam_mode || !session->pipeline || !session->pipeline->shared_ring) {
          return std::nullopt;
        }
        const RecordingPipeline& p = *session->pipeline;
        return RunningDashcam{p.work_dir, p.shared_ring,          p.shared,       p.export_plan,
                              session->section, session->clip_seconds, p.dual_audio};
      });
}

void refresh_dashcam_cache_bytes() {
  const CacheSource source = cache_source();
  std::uint64_t value = 0;
  if (source.ring) {
    value = dashcam_ring_totals(*source.ring).bytes;
  } else if (source.shared) {
    value = source.shared->frame_bytes_written.load();
  }
  // A recording that ended meanwhile keeps the idle form's 0.
  app_state().video_session.update([&](VideoSessionState& v) { v.cachedBytes = v.active ? value : 0; });
}

DashcamCacheStats dashcam_cache_stats() {
  // Refreshed first, so the state read next does not carry a value up to one timer period old.
  refresh_dashcam_cache_bytes();
  const VideoSessionState state = app_state().video_session.get();
  DashcamCacheStats stats;
  stats.recording_active = state.active && state.dashcamMode;
  stats.bytes_approx = state.cachedBytes;
  if (auto dashcam = running_dashcam()) {
    (void)ingest_finished_segments(dashcam->work_dir, *dashcam->ring);  // a failure only leaves less counted
    // Counted before the newest file is read: in the other order, a segment ingested in between
    // would be counted both as the newest and in the ring.
    const DashcamRingTotals totals = dashcam_ring_totals(*dashcam->ring);
    const auto newest = read_newest_segment(dashcam->work_dir, *dashcam->ring);
    const std::uint64_t newest_bytes = newest && newest->bytes ? newest->bytes->size() : 0;
    stats.bytes_approx = std::max(state.cachedBytes, totals.bytes + newest_bytes);
    // The open segment counts as one more chunk only if it was read: 2 head and 15 rolling
    // segments with it make 18.
    stats.chunk_count = totals.segments + (newest_bytes ? 1 : 0);
  }
  return stats;
}

// The recording goes on and the ring fills again; the refresh shows the drop at once instead of at
// the next timer tick.
void clear_dashcam_cache() {
  if (auto dashcam = running_dashcam()) clear_dashcam_ring(*dashcam->ring);
  refresh_dashcam_cache_bytes();
}

void start_dashcam_cache_refresh() {
  std::lock_guard lock(g_refresh_mutex);
  if (g_refresh_timer) g_refresh_timer->cancel();
  // Cancelling may come too late for a callback that is already running, so each start also gets a
  // new number by which an old callback knows it is outdated.
  const std::uint64_t generation = ++g_refresh_generation;
  g_refresh_timer = runtime::run_every(kCacheRefreshPeriod, [generation] {
    if (app_state().video_session.read([](const VideoSessionState& v) { return v.active; })) {
      refresh_dashcam_cache_bytes();
      return;
    }
    // Only this recording's timer ends here, never one a newer start installed.
    std::lock_guard lock(g_refresh_mutex);
    // If timer 4 waits for the mutex while a new start installs timer 5, it finds 5 here and
    // leaves that timer alone.
    if (generation != g_refresh_generation || !g_refresh_timer) return;
    g_refresh_timer->cancel();
    g_refresh_timer.reset();
  });
}

}  // namespace pixtrove
