/*
 * Packs blocks of 16-bit stereo PCM without loss and restores them. Packing goes channel by
 * channel: samples are picked out of the interleaved frames, turned into prediction errors and
 * written as Rice codes through one BitWriter, with no byte boundary between the channels.
 * Unpacking runs the same steps backwards through one BitReader, so the field order and widths in
 * pack_channel and unpack_channel must change together. A leading byte tells packed from raw
 * blocks; the frame count is not stored, so the caller has to remember it.
 */
#include "services/dashcam/pcm_pack.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace pixtrove {
namespace {

constexpr std::uint8_t kRawBlock = 0;
constexpr std::uint8_t kPackedBlock = 1;
constexpr int kMaxOrder = 3;
constexpr std::size_t kPartition = 256;  // residuals sharing one Rice parameter
// The top value of the 5-bit parameter field, which kMaxRice keeps free for this use.
constexpr unsigned kSilentPartition = 31;  // parameter value: every residual is 0
constexpr unsigned kMaxRice = 30;
// The largest residual of 16-bit samples at order 3 is 4 × 65535 = 262140, so a zigzag value is at
// most 524280 and fits under this even with k = 0.
constexpr std::uint32_t kMaxQuotient = 1u << 20;  // far above anything a chosen parameter gives

std::int32_t sample_at(const std::uint8_t* pcm, std::size_t frame, int channel) {
  const std::uint8_t* p = pcm + frame * 4 + static_cast<std::size_t>(channel) * 2;
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

// Needs i >= order, as it reads that many earlier samples. Order 2 continues a straight line:
// after 10 and 12 it expects 2 × 12 - 10 = 14.
std::int32_t predict(const std::int32_t* x, std::size_t i, int order) {
  switch (order) {
    case 1: return x[i - 1];
    case 2: return 2 * x[i - 1] - x[i - 2];
    case 3: return 3 * x[i - 1] - 3 * x[i - 2] + x[i - 3];
    default: return 0;
  }
}

// Moves the sign into the lowest bit so that small errors of either sign become small codes: 0,
// -1, 1, -2 give 0, 1, 2, 3.
std::uint32_t zigzag(std::int32_t v) { return (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31); }
std::int32_t unzigzag(std::uint32_t u) { return static_cast<std::int32_t>(u >> 1) ^ -static_cast<std::int32_t>(u & 1); }

class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  // Highest bit first, split at byte ends: 3 bits with 6 already used put two into the current
  // byte and the last one at the top of the next.
  void put(std::uint32_t value, unsigned bits) {  // bits <= 32
    for (unsigned left = bits; left > 0;) {
      const unsigned take = std::min(left, 8u - used_);
      const std::uint32_t part = (value >> (left - take)) & ((1u << take) - 1);
      byte_ = static_cast<std::uint8_t>(byte_ | (part << (8 - used_ - take)));
      used_ += take;
      left -= take;
      if (used_ == 8) flush_byte();
    }
  }
  // Zeros closed by a 1: 3 gives 0001. Runs of 32 go out separately because put takes at most 32
  // bits and the closing bit needs room too.
  void put_unary(std::uint32_t zeros) {
    for (; zeros >= 32; zeros -= 32) put(0, 32);
    put(1, zeros + 1);
  }
  // The last, partly filled byte is held back until this runs; its unused low bits stay 0.
  void finish() {
    if (used_ > 0) flush_byte();
  }

 private:
  void flush_byte() {
    out_.push_back(byte_);
    byte_ = 0;
    used_ = 0;
  }
  std::vector<std::uint8_t>& out_;
  std::uint8_t byte_ = 0;
  unsigned used_ = 0;
};

class BitReader {
 public:
  BitReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size), bits_(size * 8) {}
  // Asking for 0 bits would shift a 64-bit word by 64, which is undefined, so callers skip empty
  // fields.
  bool get(unsigned bits, std::uint32_t& value) {  // 1 <= bits <= 32
    if (bits > bits_ - pos_) return false;
    value = static_cast<std::uint32_t>(peek() >> (64 - bits));
    pos_ += bits;
    return true;
  }
  bool get_unary(std::uint32_t& zeros) {
    zeros = 0;
    while (pos_ < bits_) {
      // Beyond 57 bits, or past the end, the zeros in the word are filling and not data, so a
      // count of leading zeros that reaches avail means that no 1 has been found yet.
      const std::size_t avail = std::min<std::size_t>(57, bits_ - pos_);
      const std::uint64_t word = peek();
      const auto lead = static_cast<std::size_t>(word == 0 ? 64 : std::countl_zero(word));
      if (lead < avail) {
        zeros += static_cast<std::uint32_t>(lead);
        pos_ += lead + 1;
        return true;
      }
      zeros += static_cast<std::uint32_t>(avail);
      pos_ += avail;
      if (zeros > kMaxQuotient) return false;
    }
    return false;
  }

 private:
  // At least 57 bits from the position on, zeros past the end.
  std::uint64_t peek() const {
    const std::size_t at = pos_ >> 3;
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < 8; ++i) word = (word << 8) | (at + i < size_ ? data_[at + i] : 0u);
    return word << (pos_ & 7);
  }
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t bits_;
  std::size_t pos_ = 0;
};

// The Rice parameter with the fewest bits for these residuals; kSilentPartition when all are 0.
unsigned best_rice(const std::uint32_t* u, std::size_t n) {
  if (std::all_of(u, u + n, [](std::uint32_t v) { return v == 0; })) return kSilentPartition;
  // The best parameter lies next to the log of the mean: only those are tried.
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += u[i];
  const auto mean = sum / n;
  // A mean of 20 has 5 bits, so near is 4 and the parameters 3 to 6 are tried. A value costs k + 1
  // bits plus its quotient u >> k. n must be at least 1 for the division above.
  const unsigned near = mean == 0 ? 0 : static_cast<unsigned>(std::bit_width(mean)) - 1;
  unsigned best = 0;
  std::uint64_t best_cost = std::numeric_limits<std::uint64_t>::max();
  for (unsigned k = near > 0 ? near - 1 : 0; k <= std::min(near + 2, kMaxRice); ++k) {
    std::uint64_t cost = static_cast<std::uint64_t>(n) * (k + 1);
    for (std::size_t i = 0; i < n; ++i) cost += u[i] >> k;
    if (cost < best_cost) {
      best_cost = cost;
      best = k;
    }
  }
  return best;
}

void pack_channel(BitWriter& bits, const std::vector<std::int32_t>& x) {
  const std::size_t n = x.size();
  int order = 0;
  std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
  // On a tie the lower order stays. A block of fewer than three frames cannot supply the starting
  // samples of the higher orders, hence the bound by n.
  for (int o = 0; o <= kMaxOrder && static_cast<std::size_t>(o) <= n; ++o) {
    std::uint64_t sum = 0;
    for (std::size_t i = static_cast<std::size_t>(o); i < n; ++i) sum += zigzag(x[i] - predict(x.data(), i, o));
    if (sum < best) {
      best = sum;
      order = o;
    }
  }
  bits.put(static_cast<std::uint32_t>(order), 2);
  for (int i = 0; i < order; ++i) bits.put(static_cast<std::uint16_t>(x[static_cast<std::size_t>(i)]), 16);
  std::vector<std::uint32_t> residuals;
  residuals.reserve(n);
  for (std::size_t i = static_cast<std::size_t>(order); i < n; ++i) {
    residuals.push_back(zigzag(x[i] - predict(x.data(), i, order)));
  }
  for (std::size_t at = 0; at < residuals.size(); at += kPartition) {
    const std::size_t count = std::min(kPartition, residuals.size() - at);
    const unsigned k = best_rice(residuals.data() + at, count);
    bits.put(k, 5);
    if (k == kSilentPartition) continue;
    for (std::size_t i = at; i < at + count; ++i) {
      // With k = 4 a residual of 37 becomes quotient 2 and low bits 5, written as 001 0101.
      bits.put_unary(residuals[i] >> k);
      if (k > 0) bits.put(residuals[i] & ((1u << k) - 1), k);
    }
  }
}

bool unpack_channel(BitReader& bits, std::size_t n, int channel, std::uint8_t* out) {
  std::uint32_t value = 0;
  if (!bits.get(2, value)) return false;
  const int order = static_cast<int>(value);
  if (static_cast<std::size_t>(order) > n) return false;
  std::vector<std::int32_t> x(n);
  for (int i = 0; i < order; ++i) {
    if (!bits.get(16, value)) return false;
    x[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(static_cast<std::uint16_t>(value));
  }
  // Partitions count from the first residual, not from frame 0, just as pack_channel cut them.
  for (std::size_t at = static_cast<std::size_t>(order); at < n; at += kPartition) {
    const std::size_t end = std::min(at + kPartition, n);
    std::uint32_t k = 0;
    if (!bits.get(5, k)) return false;
    for (std::size_t i = at; i < end; ++i) {
      std::uint32_t u = 0;
      if (k != kSilentPartition) {
        std::uint32_t q = 0, low = 0;
        if (!bits.get_unary(q) || (k > 0 && !bits.get(k, low))) return false;
        u = (q << k) | low;
      }
      x[i] = unzigzag(u) + predict(x.data(), i, order);
      // The packed samples were 16-bit, so a value outside that range shows a damaged block, which
      // is refused before the value feeds the next prediction.
      if (x[i] < std::numeric_limits<std::int16_t>::min() || x[i] > std::numeric_limits<std::int16_t>::max()) {
        return false;
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto s = static_cast<std::uint16_t>(x[i]);
    out[i * 4 + static_cast<std::size_t>(channel) * 2] = static_cast<std::uint8_t>(s & 0xff);
    out[i * 4 + static_cast<std::size_t>(channel) * 2 + 1] = static_cast<std::uint8_t>(s >> 8);
  }
  return true;
}

}  // namespace

std::vector<std::uint8_t> pack_pcm_block(const std::uint8_t* pcm, std::size_t frames) {
  std::vector<std::uint8_t> block{kPackedBlock};
  BitWriter bits(block);
  std::vector<std::int32_t> x(frames);
  for (int channel = 0; channel < 2; ++channel) {
    for (std::size_t i = 0; i < frames; ++i) x[i] = sample_at(pcm, i, channel);
    pack_channel(bits, x);
  }
  // Needed before the size is compared, or the last byte would be missing from it.
  bits.finish();
  // Noise does not pack: such a block stays as it came.
  if (block.size() >= frames * 4 + 1) {
    // The marker makes a raw block frames × 4 + 1 bytes, the most a block can take. A block of no
    // frames ends here too, as the marker alone.
    block.assign(1, kRawBlock);
    block.insert(block.end(), pcm, pcm + frames * 4);
  }
  block.shrink_to_fit();
  return block;
}

bool unpack_pcm_block(const std::vector<std::uint8_t>& block, std::size_t frames, std::uint8_t* out) {
  if (block.empty()) return frames == 0;
  if (block[0] == kRawBlock) {
    if (block.size() != frames * 4 + 1) return false;
    // Not memcpy: the buffer of a block of no frames may be null, which memcpy may
    // never be given, not even for no bytes.
    std::copy_n(block.data() + 1, frames * 4, out);
    return true;
  }
  if (block[0] != kPackedBlock) return false;
  BitReader bits(block.data() + 1, block.size() - 1);
  // The second channel starts at the very bit where the first one ended. If it fails, out already
  // holds the first channel's samples.
  return unpack_channel(bits, frames, 0, out) && unpack_channel(bits, frames, 1, out);
}

}  // namespace pixtrove
