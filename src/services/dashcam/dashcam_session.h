#pragma once
// The running dashcam as the rest of the system sees it: a copy of what a snapshot
// or a command needs, taken under `dashcam_session` (references only, no file work
// under that lock), the cached size, the statistics and the emptying of the ring.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/result.h"
#include "model/app_settings.h"
#include "services/encoding/recording_plan.h"

namespace pixtrove {

struct SharedDashcamRing;
struct RecordingShared;

struct RunningDashcam {
  std::filesystem::path work_dir;           // where the encoder writes seg_%04d.mkv
  std::shared_ptr<SharedDashcamRing> ring;  // never null
  std::shared_ptr<RecordingShared> shared;  // stop_flag (set once it stops), first_frame()
  VideoExportPlan plan;                     // the recording's normalised plan
  VideoSettings section;                    // the videoEvidence section it records with
  std::uint64_t clip_seconds = 1;
  bool dual_audio = false;  // inputMode "both": desktop_pcm + mic_pcm

  bool stopping() const;
};

// The dashcam that runs now: nothing while idle, during a standard recording, or once
// its session has been taken out for the discard.
std::optional<RunningDashcam> running_dashcam();

// Recomputes `cachedBytes`: the ring's bytes for a dashcam, the raw bytes written for
// a standard recording, 0 when idle. Never called with `dashcam_session` held.
void refresh_dashcam_cache_bytes();

struct DashcamCacheStats {
  bool recording_active = false;
  std::uint64_t bytes_approx = 0;
  std::uint64_t chunk_count = 0;
};
// Ingests what is finished (as the watcher would), then counts: the ring, plus the open
// segment. Never fails.
DashcamCacheStats dashcam_cache_stats();
// Empties the ring of a running dashcam; the recording goes on. Never fails.
void clear_dashcam_cache();

// Every 900 ms while a recording is active; ends by itself once it is not.
void start_dashcam_cache_refresh();

}  // namespace pixtrove
