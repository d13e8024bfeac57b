/*
 * Moves finished segment files from the work folder into the shared ring and reads the newest one
 * on request. A pass holds pass_lock while it lists the folder, picks the due numbers and hands
 * them in order to ingest_segment, which probes, reads, queues and then deletes each file. The
 * ring's own lock is taken only for short reads and changes, not during file work, so audio
 * threads pushing sound do not wait for the disk. A snapshot goes through flush_dashcam_segments,
 * which runs a pass before it reads the newest file.
 */
#include "services/dashcam/dashcam_segments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <chrono>
#include <system_error>
#include <vector>

#include "core/logging.h"
#include "platform/current_thread.h"
#include "services/encoding/ffmpeg_locator.h"

namespace pixtrove {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "pixtrove::dashcam_ring";
constexpr auto kWatcherPeriod = std::chrono::milliseconds(250);
// A 2-s segment at the highest bit rate (100 000 kbit/s) is about 25 MB; anything far
// beyond that is not a segment of ours and is left alone.
constexpr std::uint64_t kLargestSegmentBytes = 256ull * 1024 * 1024;

struct SegmentFile {
  std::uint64_t size = 0;
  bool regular = false;
};

// Metadata without following a link: a link or a folder named like a segment is no segment.
Result<SegmentFile> segment_metadata(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return AppError::from_errno(errno);
  return SegmentFile{static_cast<std::uint64_t>(st.st_size), S_ISREG(st.st_mode)};
}

// The whole file, opened without blocking and checked to be a regular file.
Result<std::vector<std::uint8_t>> read_segment_file(const fs::path& path) {
  // The path may name something else by now than when its metadata was read. O_NONBLOCK keeps a
  // pipe without a writer from hanging the open, O_NOFOLLOW refuses a link, and O_CLOEXEC keeps
  // the descriptor out of programs started meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return AppError::from_errno(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno ? errno : EINVAL;
    ::close(fd);
    return AppError::from_errno(err);
  }
  std::vector<std::uint8_t> bytes;
  // The size is fixed here, so what a writer appends during the read is not taken in.
  bytes.resize(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kLargestSegmentBytes));
  std::size_t got = 0;
  while (got < bytes.size()) {
    // A read may return less than asked for, so the loop goes on from the bytes already there; an
    // interrupted call is repeated at the same place.
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return AppError::from_errno(err);
    }
    if (n == 0) break;  // shortened meanwhile
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Cuts off the zeros that resize left behind when the file turned out shorter.
  bytes.resize(got);
  return bytes;
}

// The buffer is moved, not copied, and is constant from here on, so the ring and its snapshots can
// read it without a lock.
SegmentBytes share(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

}  // namespace

// Returns 0, which the ring takes as no bound, when the system does not tell its memory. 4194304
// pages of 4096 bytes (16 GiB) give a bound of 8 GiB.
std::uint64_t dashcam_memory_bound() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) / 2;
}

std::shared_ptr<SharedDashcamRing> make_dashcam_ring(double ring_seconds, std::uint32_t sample_rate,
                                                     bool desktop_pcm, bool mic_pcm, std::uint64_t max_bytes) {
  // Without a sound source no PCM ring is built, so the capacity is not used and stays 0.
  const std::size_t capacity = desktop_pcm || mic_pcm ? PcmRing::capacity_for(ring_seconds, sample_rate) : 0;
  return std::make_shared<SharedDashcamRing>(ring_seconds, capacity, desktop_pcm, mic_pcm, max_bytes);
}

Result<bool> ingest_segment(const fs::path& work_dir, std::int32_t index, SharedDashcamRing& shared) {
  const fs::path path = work_dir / segment_file_name(index);
  auto meta = segment_metadata(path);
  if (!meta) return meta.error();
  // Tested before the probe and the read, which cost far more. The index is not marked, so a file
  // that is still too small gets another chance.
  if (!meta->regular || meta->size < kSmallestSegmentBytes) return false;
  if (meta->size > kLargestSegmentBytes) {
    log::warn(kTarget, "dashcam segment {} left out: {} bytes", path.string(), meta->size);
    return false;
  }
  // The probe needs the file on disk, so it comes before the delete, and both it and the read stay
  // outside the ring's lock. A failed probe does not stop the segment: it counts as 2 s.
  const double seconds = segment_seconds(probe_media_duration(path));
  auto bytes = read_segment_file(path);
  if (!bytes) return bytes.error();
  if (bytes->size() < kSmallestSegmentBytes) return false;  // cut short since the metadata
  bool dropped_for_memory = false;
  {
    // Queued and marked under one lock, so that nobody finds the segment in the ring with its
    // index still unmarked and takes its file as the newest a second time.
    std::lock_guard lock(shared.lock);
    dropped_for_memory = shared.ring.add_segment(DashcamSegment{index, share(std::move(*bytes)), seconds});
    shared.ring.mark_ingested(index);
  }
  // exchange gives back the old value, so the warning appears once in the life of this ring;
  // clearing the ring does not bring it back.
  if (dropped_for_memory && !shared.memory_warned.exchange(true)) {
    log::warn(kTarget, "dashcam ring reached half of the memory; the oldest segments are dropped");
  }
  // Deleted only after the segment is queued, so an earlier error leaves the file in place.
  std::error_code ec;
  fs::remove(path, ec);  // a file that stays is never ingested twice: the index has moved on
  return true;
}

Status ingest_finished_segments(const fs::path& work_dir, SharedDashcamRing& shared) {
  // Taken before the folder is listed; a list made earlier could name files that another pass has
  // deleted since.
  std::lock_guard pass(shared.pass_lock);
  auto indices = list_segment_indices(work_dir);
  if (!indices) return indices.error();
  std::int32_t last = 0;
  {
    // Reading the index once is enough: other passes and clear_dashcam_ring need pass_lock too, so
    // it moves only through this pass.
    std::lock_guard lock(shared.lock);
    last = shared.ring.last_ingested_index();
  }
  // The index moves only when a segment is queued, so a skipped small one is looked
  // at again until a later one has gone in.
  for (std::int32_t index : segments_to_ingest(*indices, last)) {
    // Checked between segments: one already being read is still queued, and the pass then ends as
    // a success.
    if (shared.closed.load()) break;
    auto ingested = ingest_segment(work_dir, index, shared);
    if (!ingested) return ingested.error();
  }
  return Status::success();
}

// Does not take pass_lock, so a pass may delete the file at any point here; that ends as nothing,
// like any other failed read.
std::optional<DashcamSegment> read_newest_segment(const fs::path& work_dir, SharedDashcamRing& shared) {
  auto indices = list_segment_indices(work_dir);
  if (!indices || indices->empty()) return std::nullopt;
  const std::int32_t newest = indices->back();
  {
    std::lock_guard lock(shared.lock);
    // A file whose delete failed can be the newest left in the folder. Its content is already in
    // the ring, and returning it would put the same segment into a clip twice.
    if (newest <= shared.ring.last_ingested_index()) return std::nullopt;
  }
  const fs::path path = work_dir / segment_file_name(newest);
  auto meta = segment_metadata(path);
  if (!meta || !meta->regular || meta->size < kSmallestSegmentBytes || meta->size > kLargestSegmentBytes) {
    return std::nullopt;
  }
  // Probed before the read, so a file that grows in between can hold a little more than the
  // seconds say.
  const std::optional<double> probed = probe_media_duration(path);
  auto bytes = read_segment_file(path);
  if (!bytes || bytes->size() < kSmallestSegmentBytes) return std::nullopt;
  const double seconds = probed && std::isfinite(*probed) && *probed > 0 ? *probed : kNominalSegmentSeconds;
  return DashcamSegment{newest, share(std::move(*bytes)), seconds};
}

// Only a failed pass is an error. A newest segment that cannot be read gives an empty optional,
// and the snapshot can still use the ring.
Result<std::optional<DashcamSegment>> flush_dashcam_segments(const fs::path& work_dir, SharedDashcamRing& shared) {
  if (Status pass = ingest_finished_segments(work_dir, shared); !pass) return pass.error();
  return read_newest_segment(work_dir, shared);
}

// The bytes are copied before the return, so the caller may reuse its buffer. When the source is
// off there is no ring and the sound is dropped.
void push_primary_pcm(SharedDashcamRing& shared, const std::uint8_t* frames, std::size_t bytes) {
  std::lock_guard lock(shared.lock);
  if (PcmRing* pcm = shared.ring.desktop_pcm()) pcm->push(frames, bytes);
}

void push_mic_pcm(SharedDashcamRing& shared, const std::uint8_t* frames, std::size_t bytes) {
  std::lock_guard lock(shared.lock);
  if (PcmRing* pcm = shared.ring.mic_pcm()) pcm->push(frames, bytes);
}

DashcamRingTotals dashcam_ring_totals(SharedDashcamRing& shared) {
  std::lock_guard lock(shared.lock);
  return shared.ring.totals();
}

void clear_dashcam_ring(SharedDashcamRing& shared) {
  // The same order as in a pass, pass_lock and then lock; the reverse could deadlock with one.
  // Waiting for the pass also keeps it from queuing old segments into the emptied ring.
  std::lock_guard pass(shared.pass_lock);
  std::lock_guard lock(shared.lock);
  shared.ring.clear();
}

void segment_watcher_loop(const fs::path& work_dir, std::shared_ptr<const std::atomic<bool>> stop,
                          std::shared_ptr<SharedDashcamRing> ring) {
  platform::set_current_thread_name("pixtrove-dashseg");
  platform::lower_current_thread_priority();
  // The flag is seen only between passes, so stopping can take a whole pass and one period more.
  // The pass after the loop takes what was finished meanwhile, but still leaves the highest
  // number, which is never due.
  while (!stop->load()) {
    if (Status pass = ingest_finished_segments(work_dir, *ring); !pass) {
      log::debug(kTarget, "dashcam segment ingest: {}", pass.error().message());
    }
    std::this_thread::sleep_for(kWatcherPeriod);
  }
  (void)ingest_finished_segments(work_dir, *ring);
}

Result<std::thread> spawn_segment_watcher(const fs::path& work_dir, std::shared_ptr<const std::atomic<bool>> stop,
                                          std::shared_ptr<SharedDashcamRing> ring) {
  // std::thread reports a failed start by throwing, which becomes an error here. The new thread
  // owns copies of the path and both pointers, so they outlive the caller; the caller must join or
  // detach the returned thread.
  try {
    return std::thread(segment_watcher_loop, work_dir, std::move(stop), std::move(ring));
  } catch (const std::system_error& e) {
    return AppError::other(std::string("Dashcam segment watcher failed: ") + e.what());
  }
}

}  // namespace pixtrove
