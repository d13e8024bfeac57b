#pragma once
// The dashcam's memory: finished segment files held as bytes (the first two of a run
// in a head queue, the rest trimmed to the ring length), the raw PCM of its sound in
// fixed circular buffers, and the rule that picks the segments of a clip. Plain data:
// the caller holds the ring's lock and does the file work (probes, reads, deletes).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace pixtrove {

using SegmentBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct DashcamSegment {
  std::int32_t index = 0;  // number of its file (seg_<index>.mkv)
  SegmentBytes bytes;      // shared with running snapshots, never copied
  double seconds = 2.0;    // always > 0
};

inline constexpr double kDashcamMaxRingSeconds = 3600.0;
inline constexpr double kNominalSegmentSeconds = 2.0;
inline constexpr std::uintmax_t kSmallestSegmentBytes = 256;  // a smaller file is not ready yet

std::string segment_file_name(std::int64_t index);
std::optional<std::int32_t> parse_segment_index(std::string_view name);
// Indices of every entry of the folder whose name is a segment name, ascending.
Result<std::vector<std::int32_t>> list_segment_indices(const std::filesystem::path& work_dir);
// The finished segments a pass may ingest: above the last ingested one, below the newest
// (which the encoder is still writing).
std::vector<std::int32_t> segments_to_ingest(const std::vector<std::int32_t>& indices, std::int32_t last_ingested);
// A probed duration as the ring counts it.
double segment_seconds(std::optional<double> probed);

// The newest `capacity` bytes of s16le stereo PCM pushed, held packed (lossless) in
// blocks of `block_frames` frames; the newest, not yet whole block stays raw.
class PcmRing {
 public:
  static constexpr std::size_t kBlockFrames = 4096;
  static std::size_t capacity_for(double ring_seconds, std::uint32_t sample_rate);
  explicit PcmRing(std::size_t capacity = 0, std::size_t block_frames = kBlockFrames);

  void push(const std::uint8_t* data, std::size_t size);
  void push(const std::vector<std::uint8_t>& data) { push(data.data(), data.size()); }
  // The newest min(n, filled) bytes, oldest first.
  std::vector<std::uint8_t> copy_newest(std::size_t n) const;
  void clear();

  std::size_t capacity() const { return capacity_; }
  std::size_t filled() const;
  // What the sound takes in memory: the packed blocks and the raw rest.
  std::uint64_t held_bytes() const { return packed_bytes_ + open_.size(); }
  // Every byte ever pushed, kept across clear(): the track's time line from the
  // first video frame, which a snapshot lines up with its picture.
  std::uint64_t pushed() const { return pushed_; }

 private:
  void seal_block();

  std::size_t capacity_ = 0;
  std::size_t block_bytes_;
  // Oldest first, block_bytes_ of PCM each; shared, so a copy of the ring is cheap.
  std::deque<std::shared_ptr<const std::vector<std::uint8_t>>> blocks_;
  std::vector<std::uint8_t> open_;                // raw, shorter than a block
  std::uint64_t packed_bytes_ = 0;
  std::uint64_t pushed_ = 0;
};

struct DashcamRingTotals {
  std::uint64_t bytes = 0;
  std::size_t segments = 0;
};

class DashcamRing {
 public:
  // max_bytes bounds segments and PCM together (0: no bound); beyond it the oldest
  // rolling segments go as if the ring were shorter.
  DashcamRing(double ring_seconds, std::size_t pcm_capacity, bool desktop_pcm, bool mic_pcm, std::uint64_t max_bytes = 0);

  // Queues one ingested segment and trims; true when the memory bound dropped segments.
  bool add_segment(DashcamSegment segment);
  void mark_ingested(std::int32_t index);
  void clear();
  DashcamRingTotals totals() const;

  double ring_seconds() const { return ring_seconds_; }
  std::int32_t last_ingested_index() const { return last_ingested_index_; }
  const std::deque<DashcamSegment>& head_segments() const { return head_; }
  const std::deque<DashcamSegment>& rolling_segments() const { return rolling_; }
  // Rings exist only for the sources that are on.
  PcmRing* desktop_pcm() { return desktop_pcm_ ? &*desktop_pcm_ : nullptr; }
  PcmRing* mic_pcm() { return mic_pcm_ ? &*mic_pcm_ : nullptr; }
  const PcmRing* desktop_pcm() const { return desktop_pcm_ ? &*desktop_pcm_ : nullptr; }
  const PcmRing* mic_pcm() const { return mic_pcm_ ? &*mic_pcm_ : nullptr; }

 private:
  std::uint64_t segment_bytes() const;
  std::uint64_t pcm_bytes() const;

  double ring_seconds_;
  std::uint64_t max_bytes_;
  std::deque<DashcamSegment> head_;
  std::deque<DashcamSegment> rolling_;
  std::int32_t last_ingested_index_ = -1;
  std::optional<PcmRing> desktop_pcm_;
  std::optional<PcmRing> mic_pcm_;
};

struct SnapshotSelection {
  std::vector<DashcamSegment> parts;  // oldest first; the open segment last when there is one
  double seconds = 0;                 // sum of the parts' seconds, the open segment included
};

// The segments of a clip of `clip_seconds`: walking back from the newest finished
// segment while the numbers run without a gap (so the run's first segments are never
// spliced onto a later part), until their seconds reach the clip length. The still
// open newest segment, when given, is appended and does not count towards the length.
SnapshotSelection select_snapshot_segments(const DashcamRing& ring, double clip_seconds,
                                           const std::optional<DashcamSegment>& open_segment);

}  // namespace pixtrove
