#include "services/screen_recording/matroska_length.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace pixtrove {
namespace {

enum : std::uint32_t {
  kSegment = 0x18538067,
  kInfo = 0x1549A966,
  kTimecodeScale = 0x2AD7B1,
  kTracks = 0x1654AE6B,
  kTrackEntry = 0xAE,
  kTrackNumber = 0xD7,
  kTrackType = 0x83,
  kCluster = 0x1F43B675,
  kClusterTime = 0xE7,
  kBlockGroup = 0xA0,
  kBlock = 0xA1,
  kSimpleBlock = 0xA3,
};
constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};
constexpr std::uint64_t kVideoTrackType = 1;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

class Reader {
 public:
  Reader(std::FILE* f, std::uint64_t size) : f_(f), size_(size) {}
  std::uint64_t pos() const { return pos_; }
  std::uint64_t size() const { return size_; }
  bool seek(std::uint64_t to) {
    if (to > size_ || std::fseek(f_, static_cast<long>(to), SEEK_SET) != 0) return false;
    pos_ = to;
    return true;
  }
  bool byte(std::uint8_t& b) {
    const int c = std::fgetc(f_);
    if (c == EOF) return false;
    b = static_cast<std::uint8_t>(c);
    ++pos_;
    return true;
  }
  // An EBML variable-length number: with its length marker for IDs, without it for
  // sizes and track numbers (all ones meaning an unknown size).
  bool vint(std::uint64_t& value, bool keep_marker, unsigned max_length) {
    std::uint8_t first = 0;
    if (!byte(first) || first == 0) return false;
    unsigned length = 1;
    while (!(first & (0x80u >> (length - 1)))) ++length;
    if (length > max_length) return false;
    const std::uint8_t marker = static_cast<std::uint8_t>(0x80u >> (length - 1));
    value = keep_marker ? first : (first & (marker - 1));
    bool all_ones = value == static_cast<std::uint64_t>(marker - 1);
    for (unsigned i = 1; i < length; ++i) {
      std::uint8_t b = 0;
      if (!byte(b)) return false;
      all_ones = all_ones && b == 0xFF;
      value = (value << 8) | b;
    }
    if (!keep_marker && all_ones) value = kUnknownSize;
    return true;
  }
  bool unsigned_value(std::uint64_t size, std::uint64_t& value) {
    if (size > 8) return false;
    value = 0;
    for (std::uint64_t i = 0; i < size; ++i) {
      std::uint8_t b = 0;
      if (!byte(b)) return false;
      value = (value << 8) | b;
    }
    return true;
  }

 private:
  std::FILE* f_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

struct Walk {
  std::uint64_t scale_ns = 1000000;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> tracks;  // number, type
  std::optional<std::uint64_t> video_track;
  std::uint64_t cluster_time = 0;
  std::optional<std::int64_t> last_end;  // in scale units, before the frame's own length

  std::optional<std::uint64_t> video() {
    if (!video_track) {
      for (const auto& [number, type] : tracks) {
        if (type == kVideoTrackType) {
          video_track = number;
          break;
        }
      }
    }
    return video_track;
  }
};

bool read_block(Reader& in, std::uint64_t end, Walk& walk) {
  std::uint64_t track = 0;
  std::uint8_t hi = 0, lo = 0;
  if (!in.vint(track, false, 8) || !in.byte(hi) || !in.byte(lo)) return false;
  if (end > in.size()) return true;  // cut off: does not play
  const auto video = walk.video();
  if (!video || track != *video) return true;
  const auto relative = static_cast<std::int16_t>(static_cast<std::uint16_t>((hi << 8) | lo));
  const std::int64_t at = static_cast<std::int64_t>(walk.cluster_time) + relative;
  if (!walk.last_end || at > *walk.last_end) walk.last_end = at;
  return true;
}

// The elements of interest lie in a few masters: these are entered, everything else
// is skipped by its size. Masters of unknown size (a live writer's) are entered too.
bool is_entered_master(std::uint64_t id) {
  return id == kSegment || id == kInfo || id == kTracks || id == kTrackEntry || id == kCluster || id == kBlockGroup;
}

}  // namespace

std::optional<double> matroska_video_seconds(const std::filesystem::path& file, double frame_seconds) {
  // Opened without blocking and without following a link, and read only when it is a
  // regular file: a FIFO planted in its place must not hold up the start.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::unique_ptr<std::FILE, FileCloser> f(::fdopen(fd, "rb"));
  if (!f) {
    ::close(fd);
    return std::nullopt;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  Reader in(f.get(), size);
  Walk walk;
  std::uint64_t id = 0, length = 0;
  // Every step moves forward by at least an element header, so the walk ends.
  while (in.pos() < size && in.vint(id, true, 4) && in.vint(length, false, 8)) {
    const std::uint64_t start = in.pos();
    const bool known = length != kUnknownSize;
    const std::uint64_t end = known && length <= size ? start + length : kUnknownSize;
    if (is_entered_master(id)) {
      if (id == kTrackEntry) walk.tracks.emplace_back(0, 0);
      continue;
    }
    if (!known) break;
    bool ok = true;
    std::uint64_t value = 0;
    switch (id) {
      case kTimecodeScale:
        ok = in.unsigned_value(length, value);
        if (ok && value > 0) walk.scale_ns = value;
        break;
      case kTrackNumber:
      case kTrackType:
        ok = in.unsigned_value(length, value);
        if (ok && !walk.tracks.empty()) (id == kTrackNumber ? walk.tracks.back().first : walk.tracks.back().second) = value;
        break;
      case kClusterTime:
        ok = in.unsigned_value(length, value);
        if (ok) walk.cluster_time = value;
        break;
      case kSimpleBlock:
      case kBlock:
        ok = read_block(in, start + length, walk);
        break;
      default:
        break;
    }
    if (!ok || end == kUnknownSize || !in.seek(end)) break;
  }
  if (!walk.last_end) return std::nullopt;
  return static_cast<double>(*walk.last_end) * static_cast<double>(walk.scale_ns) / 1e9 + frame_seconds;
}

}  // namespace pixtrove
