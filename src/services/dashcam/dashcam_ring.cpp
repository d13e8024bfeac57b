/*
 * Turns segment names into numbers and back, picks the numbers that are due, and keeps recent
 * segments and sound within a length and a byte bound. Segments enter through add_segment, which
 * fills the head queue first and later trims only the rolling one; sound enters through
 * PcmRing::push, which packs whole blocks and lets the oldest go. Both count towards one byte
 * total, but only rolling segments are dropped to lower it. select_snapshot_segments walks both
 * queues from the newest back and leaves them unchanged.
 */
#include "services/dashcam/dashcam_ring.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "services/dashcam/pcm_pack.h"

namespace pixtrove {

namespace {

constexpr std::size_t kPcmFrameBytes = 4;
// Upper limit of one ring: at 48000 Hz (192000 bytes a second) it is reached after about 2796 s,
// so the sound of a 3600 s ring is shorter than its picture.
constexpr std::uint64_t kMaxPcmCapacity = 512ull * 1024 * 1024;

}  // namespace

// Four digits are a minimum: 7 gives seg_0007.mkv and 12345 gives seg_12345.mkv, so names stop
// sorting like numbers past 9999.
std::string segment_file_name(std::int64_t index) { return fmt::format("seg_{:04d}.mkv", index); }

std::optional<std::int32_t> parse_segment_index(std::string_view name) {
  constexpr std::string_view prefix = "seg_";
  constexpr std::string_view suffix = ".mkv";
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return std::nullopt;
  }
  std::string_view number = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  bool negative = false;
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  // from_chars takes a minus sign itself, so without the digit test "+-5" would pass as -5. The
  // bare name seg_.mkv ends here too, with an empty number.
  if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parsed wide, so that -2147483648 is accepted and overflow is seen.
  std::int64_t magnitude = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), magnitude);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  std::int64_t value = negative ? -magnitude : magnitude;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// Only a folder that cannot be opened is an error; a failure while walking ends the list with what
// was found so far. Names such as seg_7.mkv and seg_0007.mkv both give 7, so the list can hold
// duplicates.
Result<std::vector<std::int32_t>> list_segment_indices(const std::filesystem::path& work_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(work_dir, ec);
  if (ec) return AppError::io(ec.message());
  std::vector<std::int32_t> indices;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto index = parse_segment_index(it->path().filename().string())) indices.push_back(*index);
  }
  std::sort(indices.begin(), indices.end());
  return indices;
}

// With indices 3, 4, 4, 5, 7 and 3 as the last ingested, the result is 4, 5. A duplicate is seen
// only next to its twin, so the input must be sorted. A lone file is the newest and is never due.
std::vector<std::int32_t> segments_to_ingest(const std::vector<std::int32_t>& indices, std::int32_t last_ingested) {
  std::vector<std::int32_t> due;
  if (indices.empty()) return due;
  const std::int32_t newest = *std::max_element(indices.begin(), indices.end());
  for (std::int32_t i : indices) {
    if (i > last_ingested && i < newest && (due.empty() || due.back() != i)) due.push_back(i);
  }
  return due;
}

// A missing, non-finite, zero or negative duration counts as 2 s, and a tiny one is raised to
// 0.001 s, so each segment moves the ring's and the clip's sums forward.
double segment_seconds(std::optional<double> probed) {
  if (probed && std::isfinite(*probed) && *probed > 0) return std::max(*probed, 0.001);
  return kNominalSegmentSeconds;
}

std::size_t PcmRing::capacity_for(double ring_seconds, std::uint32_t sample_rate) {
  // The length is made finite and clamped before the cast and the product, which then fits 64 bits
  // at any sample rate. 30.9 s at 48000 Hz becomes 30 s, or 5760000 bytes.
  double whole = std::isfinite(ring_seconds) ? std::floor(ring_seconds) : 1.0;
  auto seconds = static_cast<std::uint64_t>(std::clamp(whole, 1.0, kDashcamMaxRingSeconds));
  std::uint64_t bytes = seconds * sample_rate * kPcmFrameBytes;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(bytes, kPcmFrameBytes, kMaxPcmCapacity));
}

// The capacity is rounded down to whole frames, 10 bytes to 8, so that a copy never starts inside
// a frame. Below 4 bytes it becomes 0, and the ring then only counts what is pushed.
PcmRing::PcmRing(std::size_t capacity, std::size_t block_frames)
    : capacity_(capacity - capacity % kPcmFrameBytes),
      block_bytes_(std::max<std::size_t>(block_frames, 1) * kPcmFrameBytes) {
  open_.reserve(block_bytes_);
}

// Whole blocks can cover more than the capacity, and the surplus is hidden here. With a capacity
// of 20 and blocks of 8 bytes, 28 pushed bytes leave three blocks and 4 raw bytes, reported as 20.
std::size_t PcmRing::filled() const {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(capacity_, std::uint64_t{blocks_.size()} * block_bytes_ + open_.size()));
}

// Needs open_ to hold exactly one block, since the packer is told to read that many frames from
// it.
void PcmRing::seal_block() {
  blocks_.push_back(
      std::make_shared<const std::vector<std::uint8_t>>(pack_pcm_block(open_.data(), block_bytes_ / kPcmFrameBytes)));
  packed_bytes_ += blocks_.back()->size();
  open_.clear();
  // The oldest block goes once the rest still covers the capacity.
  while (!blocks_.empty() && (blocks_.size() - 1) * block_bytes_ >= capacity_) {
    // Packed sizes differ from block to block, so this block's own size is subtracted while it is
    // still in the queue.
    packed_bytes_ -= blocks_.front()->size();
    blocks_.pop_front();
  }
}

void PcmRing::push(const std::uint8_t* data, std::size_t size) {
  pushed_ += size;
  if (capacity_ == 0) return;
  while (size > 0) {
    // Never takes more than the open block has room for: with blocks of 16384 bytes and 16000
    // already open, a push of 1000 adds 384, seals, and leaves 616 in the next block.
    const std::size_t take = std::min(size, block_bytes_ - open_.size());
    open_.insert(open_.end(), data, data + take);
    data += take;
    size -= take;
    if (open_.size() == block_bytes_) seal_block();
  }
  // A ring shorter than one block keeps only its capacity.
  if (blocks_.empty() && open_.size() > capacity_) {
    open_.erase(open_.begin(), open_.end() - static_cast<std::ptrdiff_t>(capacity_));
  }
}

std::vector<std::uint8_t> PcmRing::copy_newest(std::size_t n) const {
  n = std::min(n, filled());
  std::vector<std::uint8_t> out(n);
  if (n == 0) return out;
  // Filled from its end: the raw rest, then the blocks from the newest back.
  std::size_t at = n;
  auto place_tail = [&](const std::vector<std::uint8_t>& from, std::size_t count) {
    std::copy(from.end() - static_cast<std::ptrdiff_t>(count), from.end(),
              out.begin() + static_cast<std::ptrdiff_t>(at - count));
    at -= count;
  };
  // Example with blocks of 8 bytes, 4 raw bytes and n = 16: the raw rest fills 12 to 15, the
  // newest block 4 to 11, and the last 4 bytes of the block before it 0 to 3.
  place_tail(open_, std::min(at, open_.size()));
  std::vector<std::uint8_t> pcm(block_bytes_);
  for (auto block = blocks_.rbegin(); at > 0 && block != blocks_.rend(); ++block) {
    // A block that does not unpack becomes silence of the same length, so the sound around it
    // keeps its place in time. The buffer is reused, so unfilled it could repeat a newer block.
    if (!unpack_pcm_block(**block, block_bytes_ / kPcmFrameBytes, pcm.data())) std::fill(pcm.begin(), pcm.end(), 0);
    place_tail(pcm, std::min(at, block_bytes_));
  }
  return out;
}

void PcmRing::clear() {
  blocks_.clear();
  open_.clear();
  packed_bytes_ = 0;
}

// A length of 0 or less is kept as given; add_segment still holds one rolling segment then.
DashcamRing::DashcamRing(double ring_seconds, std::size_t pcm_capacity, bool desktop_pcm, bool mic_pcm,
                         std::uint64_t max_bytes)
    : ring_seconds_(std::isfinite(ring_seconds) ? std::min(ring_seconds, kDashcamMaxRingSeconds)
                                                : kDashcamMaxRingSeconds),
      max_bytes_(max_bytes) {
  if (desktop_pcm) desktop_pcm_.emplace(pcm_capacity);
  if (mic_pcm) mic_pcm_.emplace(pcm_capacity);
}

std::uint64_t DashcamRing::segment_bytes() const {
  std::uint64_t sum = 0;
  for (const auto* queue : {&head_, &rolling_}) {
    for (const auto& segment : *queue) sum += segment.bytes ? segment.bytes->size() : 0;
  }
  return sum;
}

std::uint64_t DashcamRing::pcm_bytes() const {
  return (desktop_pcm_ ? desktop_pcm_->held_bytes() : 0) + (mic_pcm_ ? mic_pcm_->held_bytes() : 0);
}

// The first two segments return before any trimming, so neither bound is tested for them. With a
// ring of 5 s and segments of 2 s, the third rolling one makes 6 s and the oldest goes, leaving 4
// s. The newest rolling segment stays even when it alone exceeds a bound.
bool DashcamRing::add_segment(DashcamSegment segment) {
  if (head_.size() < 2) {
    head_.push_back(std::move(segment));
    return false;
  }
  rolling_.push_back(std::move(segment));
  double total = 0;
  for (const auto& s : rolling_) total += s.seconds;
  while (rolling_.size() > 1 && total > ring_seconds_) {
    total -= rolling_.front().seconds;
    rolling_.pop_front();
  }
  bool dropped_for_memory = false;
  if (max_bytes_ > 0) {
    // Counted after the trim by length, so true reports only segments that the length alone would
    // have kept.
    std::uint64_t bytes = segment_bytes() + pcm_bytes();
    while (rolling_.size() > 1 && bytes > max_bytes_) {
      bytes -= rolling_.front().bytes ? rolling_.front().bytes->size() : 0;
      rolling_.pop_front();
      dropped_for_memory = true;
    }
  }
  return dropped_for_memory;
}

// add_segment does not move this index, so the caller does both under one lock.
void DashcamRing::mark_ingested(std::int32_t index) { last_ingested_index_ = index; }

// With the index back at -1, files from number 0 on are due again, and the next two segments fill
// the head anew.
void DashcamRing::clear() {
  head_.clear();
  rolling_.clear();
  last_ingested_index_ = -1;
  if (desktop_pcm_) desktop_pcm_->clear();
  if (mic_pcm_) mic_pcm_->clear();
}

DashcamRingTotals DashcamRing::totals() const {
  return {segment_bytes() + pcm_bytes(), head_.size() + rolling_.size()};
}

// For a clip of 5 s with finished segments 7 to 12 of 2 s and 13 open, the walk takes 12, 11 and
// 10 (6 s). The result is 10 to 13 in order, and its seconds include the open one.
SnapshotSelection select_snapshot_segments(const DashcamRing& ring, double clip_seconds,
                                           const std::optional<DashcamSegment>& open_segment) {
  const double target = std::isfinite(clip_seconds) ? std::max(clip_seconds, 0.001) : 0.001;
  std::vector<DashcamSegment> taken;  // newest first while walking
  double counted = 0;
  std::optional<std::int32_t> next_older;
  // The newest finished segment must come directly before the open one; otherwise the clip is the
  // open segment alone.
  if (open_segment) next_older = open_segment->index - 1;
  auto walk = [&](const std::deque<DashcamSegment>& queue) {
    for (auto it = queue.rbegin(); it != queue.rend() && counted < target; ++it) {
      if (next_older && it->index != *next_older) return false;
      taken.push_back(*it);
      counted += it->seconds;
      next_older = it->index - 1;
    }
    return true;
  };
  // The head is the older end of the same run, so the walk goes on there with the same sum and
  // expected number. A gap in the rolling queue stops it for good.
  if (walk(ring.rolling_segments())) walk(ring.head_segments());

  SnapshotSelection selection;
  selection.parts.assign(taken.rbegin(), taken.rend());
  selection.seconds = counted;
  if (open_segment) {
    selection.parts.push_back(*open_segment);
    selection.seconds += open_segment->seconds;
  }
  return selection;
}

}  // namespace pixtrove
