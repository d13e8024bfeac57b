/*
 * Sends 16-bit stereo sound through the block packer and back, and checks both the bytes and the
 * packed size. The pcm() helper turns a per-sample function into raw little-endian bytes, which
 * are then packed and unpacked directly or pushed through a ring in small packets. Packed blocks
 * are passed together with their frame count, so the tests also cover a count that does not match.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "services/dashcam/dashcam_ring.h"
#include "services/dashcam/pcm_pack.h"

namespace pixtrove {
namespace {

// `frames` stereo frames whose samples come from sample(frame, channel).
std::vector<std::uint8_t> pcm(std::size_t frames, const std::function<int(std::size_t, int)>& sample) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < 2; ++c) {
      // The two casts keep the two's complement bits, so the bytes can be split off with unsigned
      // arithmetic: -7 becomes 0xFFF9 and is written as F9 FF.
      const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(sample(i, c)));
      out.push_back(static_cast<std::uint8_t>(s & 0xff));
      out.push_back(static_cast<std::uint8_t>(s >> 8));
    }
  }
  return out;
}

TEST(PcmPack, gives_back_the_same_bytes_and_packs_what_is_not_noise) {
  // A fixed seed repeats the same noise on each run, so a size bound cannot pass once and fail the
  // next time.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> any(-32768, 32767);
  std::uniform_int_distribution<int> small(-3, 3);
  struct Case {
    const char* name;
    std::size_t frames;
    std::function<int(std::size_t, int)> sample;
    double at_most;  // packed size as a share of the raw size
  } cases[] = {
      {"silence", 4096, [](std::size_t, int) { return 0; }, 0.01},
      {"tone", 4096, [](std::size_t i, int c) { return int(12000 * std::sin(i * 0.0577 + c)); }, 0.6},
      {"quiet hiss", 4096, [&](std::size_t, int) { return small(random); }, 0.3},
      {"full scale square", 4096, [](std::size_t i, int) { return (i / 3) % 2 ? 32767 : -32768; }, 1.0},
      {"white noise", 4096, [&](std::size_t, int) { return any(random); }, 1.001},
      {"a click in silence", 4096, [](std::size_t i, int c) { return i == 1000 && c ? -32768 : 0; }, 0.05},
      {"a few frames", 3, [](std::size_t i, int c) { return int(i * 1000) - c * 7; }, 10},
      {"none", 0, [](std::size_t, int) { return 0; }, 10},
  };
  for (const auto& c : cases) {
    const auto raw = pcm(c.frames, c.sample);
    const auto block = pack_pcm_block(raw.data(), c.frames);
    // Filled with 0xAA rather than zero, so that a byte the unpacker skips shows up even in the
    // silence case.
    std::vector<std::uint8_t> back(raw.size(), 0xAA);
    ASSERT_TRUE(unpack_pcm_block(block, c.frames, back.data())) << c.name;
    EXPECT_EQ(back, raw) << c.name;
    // The extra byte matters where the share is tiny. White noise may grow a little: 16384 raw
    // bytes allow 16401 packed ones.
    if (!raw.empty()) EXPECT_LE(double(block.size()), c.at_most * double(raw.size()) + 1) << c.name;
  }
}

TEST(PcmPack, a_block_of_another_length_is_refused) {
  const auto raw = pcm(512, [](std::size_t i, int) { return int(i % 50) * 100; });
  const auto block = pack_pcm_block(raw.data(), 512);
  // Large enough for the 1024 frames claimed, not just the 512 packed, so the refusal is tested
  // without risking a write past the end.
  std::vector<std::uint8_t> out(1024 * 4);
  EXPECT_FALSE(unpack_pcm_block(block, 1024, out.data()));
  EXPECT_FALSE(unpack_pcm_block({9, 1, 2}, 1, out.data()));
}

// A ring over many packed blocks answers exactly the newest bytes, whatever the cut,
// and holds far less than the raw sound for a tone.
TEST(PcmPack, ring_of_packed_blocks_answers_the_newest_bytes) {
  // Neither length is a multiple of 4096 frames, and the last packet is short: 41083 frames leave
  // 70 after 93 packets of 441.
  const std::size_t frames = 10 * 4096 + 123;
  const auto raw = pcm(frames, [](std::size_t i, int c) { return int(9000 * std::sin(i * 0.031 * (c + 1))); });
  const std::size_t capacity = 3 * 4096 * 4 + 40;
  PcmRing ring(capacity);
  for (std::size_t at = 0; at < raw.size(); at += 1764) {  // 441 frames per packet
    ring.push(raw.data() + at, std::min<std::size_t>(1764, raw.size() - at));
  }
  EXPECT_EQ(ring.pushed(), raw.size());
  EXPECT_EQ(ring.filled(), capacity);
  EXPECT_LT(ring.held_bytes(), capacity * 6 / 10);
  // The sizes cover nothing, one frame, the 123 odd frames plus 4096 more (492 + 16384 bytes),
  // both sides of the capacity, and a request beyond it, which gets just the capacity.
  for (std::size_t n : {std::size_t{0}, std::size_t{4}, std::size_t{400}, std::size_t{16384}, std::size_t{16384 + 492},
                        capacity - 4, capacity, capacity + 4000}) {
    const std::size_t want = std::min(n, capacity);
    const std::vector<std::uint8_t> expected(raw.end() - static_cast<std::ptrdiff_t>(want), raw.end());
    EXPECT_EQ(ring.copy_newest(n), expected) << n;
  }
  // Clearing drops the held sound, but pushed() is a running total and keeps its value.
  ring.clear();
  EXPECT_EQ(ring.filled(), 0u);
  EXPECT_EQ(ring.held_bytes(), 0u);
  EXPECT_EQ(ring.pushed(), raw.size());
}

}  // namespace
}  // namespace pixtrove
