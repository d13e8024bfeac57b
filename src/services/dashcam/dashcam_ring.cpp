#include "services/dashcam/dashcam_ring.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

namespace pixtrove {

namespace {

constexpr std::size_t kPcmFrameBytes = 4;
constexpr std::uint64_t kMaxPcmCapacity = 512ull * 1024 * 1024;

}  // namespace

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

std::vector<std::int32_t> segments_to_ingest(const std::vector<std::int32_t>& indices, std::int32_t last_ingested) {
  std::vector<std::int32_t> due;
  if (indices.empty()) return due;
  const std::int32_t newest = *std::max_element(indices.begin(), indices.end());
  for (std::int32_t i : indices) {
    if (i > last_ingested && i < newest && (due.empty() || due.back() != i)) due.push_back(i);
  }
  return due;
}

double segment_seconds(std::optional<double> probed) {
  if (probed && std::isfinite(*probed) && *probed > 0) return std::max(*probed, 0.001);
  return kNominalSegmentSeconds;
}

std::size_t PcmRing::capacity_for(double ring_seconds, std::uint32_t sample_rate) {
  double whole = std::isfinite(ring_seconds) ? std::floor(ring_seconds) : 1.0;
  auto seconds = static_cast<std::uint64_t>(std::clamp(whole, 1.0, kDashcamMaxRingSeconds));
  std::uint64_t bytes = seconds * sample_rate * kPcmFrameBytes;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(bytes, kPcmFrameBytes, kMaxPcmCapacity));
}

void PcmRing::Free::operator()(std::uint8_t* p) const { std::free(p); }

PcmRing::PcmRing(std::size_t capacity) : capacity_(capacity - capacity % kPcmFrameBytes) {
  if (capacity_ == 0) return;
  buffer_.reset(static_cast<std::uint8_t*>(std::calloc(capacity_, 1)));
  if (!buffer_) capacity_ = 0;  // no memory for the sound: the ring keeps none
}

void PcmRing::push(const std::uint8_t* data, std::size_t size) {
  pushed_ += size;
  const std::size_t cap = capacity_;
  if (cap == 0 || size == 0) return;
  // Only the newest `cap` bytes of a long push can survive it.
  if (size > cap) {
    write_pos_ = (write_pos_ + (size - cap)) % cap;
    data += size - cap;
    size = cap;
  }
  const std::size_t first = std::min(size, cap - write_pos_);
  std::memcpy(buffer_.get() + write_pos_, data, first);
  std::memcpy(buffer_.get(), data + first, size - first);
  write_pos_ = (write_pos_ + size) % cap;
  filled_ = std::min(cap, filled_ + size);
}

std::vector<std::uint8_t> PcmRing::copy_newest(std::size_t n) const {
  n = std::min(n, filled_);
  if (n == 0) return {};
  const std::size_t cap = capacity_;
  const std::size_t start = (cap + write_pos_ - n) % cap;
  const std::uint8_t* base = buffer_.get();
  std::vector<std::uint8_t> out;
  out.reserve(n);
  if (start + n <= cap) {
    out.insert(out.end(), base + start, base + start + n);
  } else {
    out.insert(out.end(), base + start, base + cap);
    out.insert(out.end(), base, base + (n - (cap - start)));
  }
  return out;
}

void PcmRing::clear() {
  write_pos_ = 0;
  filled_ = 0;
}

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
  return (desktop_pcm_ ? desktop_pcm_->filled() : 0) + (mic_pcm_ ? mic_pcm_->filled() : 0);
}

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
    std::uint64_t bytes = segment_bytes() + pcm_bytes();
    while (rolling_.size() > 1 && bytes > max_bytes_) {
      bytes -= rolling_.front().bytes ? rolling_.front().bytes->size() : 0;
      rolling_.pop_front();
      dropped_for_memory = true;
    }
  }
  return dropped_for_memory;
}

void DashcamRing::mark_ingested(std::int32_t index) { last_ingested_index_ = index; }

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

SnapshotSelection select_snapshot_segments(const DashcamRing& ring, double clip_seconds,
                                           const std::optional<DashcamSegment>& open_segment) {
  const double target = std::isfinite(clip_seconds) ? std::max(clip_seconds, 0.001) : 0.001;
  std::vector<DashcamSegment> taken;  // newest first while walking
  double counted = 0;
  std::optional<std::int32_t> next_older;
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
