#pragma once
// The file side of a dashcam's ring: finished segment files are probed, read into the
// ring and deleted from the work folder, by the segment watcher thread every 250 ms
// and by whoever needs the ring up to date (snapshot, statistics). The newest file
// is the one the encoder still writes: it is read when asked, never consumed.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/result.h"
#include "services/dashcam/dashcam_ring.h"

namespace pixtrove {

// A dashcam's ring as its session, watcher, audio threads and snapshots share it.
// `lock` guards `ring` whole, its PCM included (lock order: `dashcam_session`, then
// this). `pass_lock` lets one ingestion pass run at a time, so a segment is queued
// once, in order, and no pass trips over a file another pass just consumed.
struct SharedDashcamRing {
  template <typename... Args>
  explicit SharedDashcamRing(Args&&... args) : ring(std::forward<Args>(args)...) {}

  std::mutex lock;
  DashcamRing ring;
  std::mutex pass_lock;
  std::atomic<bool> memory_warned{false};
  // Set by a discard: passes take nothing more in (the work folder is about to go).
  std::atomic<bool> closed{false};
};

// Half of the physical memory: segments and PCM together never hold more.
std::uint64_t dashcam_memory_bound();
// A ring of `ring_seconds` (at most 3600) with PCM rings only for the sources on.
std::shared_ptr<SharedDashcamRing> make_dashcam_ring(double ring_seconds, std::uint32_t sample_rate,
                                                     bool desktop_pcm, bool mic_pcm,
                                                     std::uint64_t max_bytes = dashcam_memory_bound());

// One finished segment into the ring: true when queued (and marked ingested), false
// when skipped (255 bytes or less, not a regular file, implausibly large); an IO error
// when its metadata or content cannot be read (the file stays for the next pass).
// The caller holds `pass_lock`.
Result<bool> ingest_segment(const std::filesystem::path& work_dir, std::int32_t index, SharedDashcamRing& ring);
// One pass: every finished segment above the last ingested one, in order. The first
// error ends the pass; the rest waits for the next one.
Status ingest_finished_segments(const std::filesystem::path& work_dir, SharedDashcamRing& ring);
// The newest (still open) segment, read but not consumed; nothing when there is none
// above the last ingested one, it is smaller than 256 bytes, or it cannot be read.
std::optional<DashcamSegment> read_newest_segment(const std::filesystem::path& work_dir, SharedDashcamRing& ring);
// A pass, then the newest segment: what a snapshot needs.
Result<std::optional<DashcamSegment>> flush_dashcam_segments(const std::filesystem::path& work_dir,
                                                             SharedDashcamRing& ring);

// Sound from the audio threads (whole 4-byte frames): the single track or the system
// sound goes to `desktop_pcm`, the microphone of "both" to `mic_pcm`.
void push_primary_pcm(SharedDashcamRing& ring, const std::uint8_t* frames, std::size_t bytes);
void push_mic_pcm(SharedDashcamRing& ring, const std::uint8_t* frames, std::size_t bytes);

DashcamRingTotals dashcam_ring_totals(SharedDashcamRing& ring);
// Empties the ring (queues, both PCM rings, last index) after any running pass.
void clear_dashcam_ring(SharedDashcamRing& ring);

// The watcher: a pass every 250 ms until the stop flag is seen, then one last pass.
void segment_watcher_loop(const std::filesystem::path& work_dir, std::shared_ptr<const std::atomic<bool>> stop,
                          std::shared_ptr<SharedDashcamRing> ring);
// Starts the watcher thread; an error when the thread cannot be created.
Result<std::thread> spawn_segment_watcher(const std::filesystem::path& work_dir,
                                          std::shared_ptr<const std::atomic<bool>> stop,
                                          std::shared_ptr<SharedDashcamRing> ring);

}  // namespace pixtrove
