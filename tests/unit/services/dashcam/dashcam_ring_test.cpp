/*
 * Checks the in-memory side of the dashcam: which segments a pass takes, how long they count, how
 * the ring trims them and which ones a snapshot picks. Segments go in through add_segment: the
 * first two stay as the head, later ones join a rolling queue that loses its oldest when it grows
 * too long or too large. select_snapshot_segments then walks back from the newest. Segments are
 * made-up byte blocks with stated durations, so the results follow from arithmetic, and just the
 * listing test touches the disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <optional>
#include <vector>

#include "services/dashcam/dashcam_ring.h"
#include "unit/temp_dir.h"

using pixtrove::DashcamRing;
using pixtrove::DashcamSegment;
using pixtrove::PcmRing;
using pixtrove::select_snapshot_segments;

namespace {

DashcamSegment segment(std::int32_t index, double seconds, std::size_t size = 1000) {
  return {index, std::make_shared<const std::vector<std::uint8_t>>(size, std::uint8_t(index)), seconds};
}

std::vector<std::int32_t> indices_of(const std::deque<DashcamSegment>& queue) {
  std::vector<std::int32_t> out;
  for (const auto& s : queue) out.push_back(s.index);
  return out;
}

std::vector<std::int32_t> indices_of(const std::vector<DashcamSegment>& parts) {
  std::vector<std::int32_t> out;
  for (const auto& s : parts) out.push_back(s.index);
  return out;
}

std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t from = 0) {
  std::vector<std::uint8_t> out(n);
  std::iota(out.begin(), out.end(), from);
  return out;
}

}  // namespace

TEST(DashcamRing, segment_names_parse_and_format) {
  struct Case {
    const char* name;
    std::optional<std::int32_t> index;
  };
  // A sign is accepted, but at least one digit must follow it and nothing else may. The last
  // values sit at the edges of int32: 2147483647 parses, one more gives nullopt instead of
  // wrapping.
  const Case cases[] = {
      {"seg_0012.mkv", 12},       {"seg_-3.mkv", -3},           {"seg_+7.mkv", 7},
      {"seg_.mkv", std::nullopt}, {"seg_12a.mkv", std::nullopt}, {"seg_-.mkv", std::nullopt},
      {"seg_2147483647.mkv", 2147483647}, {"seg_-2147483648.mkv", -2147483648},
      {"seg_2147483648.mkv", std::nullopt}, {"seg_99999999999999999999.mkv", std::nullopt},
      {"seg_0001.txt", std::nullopt}, {"Seg_0001.mkv", std::nullopt}, {"seg_ 1.mkv", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pixtrove::parse_segment_index(c.name), c.index) << c.name;
  EXPECT_EQ(pixtrove::segment_file_name(7), "seg_0007.mkv");
  EXPECT_EQ(pixtrove::segment_file_name(12345), "seg_12345.mkv");
}

TEST(DashcamRing, listing_counts_names_only_and_keeps_duplicates) {
  pixtrove::testing::TempDir dir;
  for (const char* name : {"seg_abc.mkv", "seg_0001.txt", "seg_7.mkv", "seg_0007.mkv", "seg_0002.mkv"}) dir.write(name, "x");
  // A folder with a fitting name is listed too, so a caller that reads the entries must check
  // their type itself.
  std::filesystem::create_directory(dir.path() / "seg_0009.mkv");
  auto listed = pixtrove::list_segment_indices(dir.path());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, (std::vector<std::int32_t>{2, 7, 7, 9}));
  EXPECT_FALSE(pixtrove::list_segment_indices(dir.path() / "missing").ok());
}

TEST(DashcamRing, a_pass_leaves_the_newest_and_what_is_already_in) {
  using V = std::vector<std::int32_t>;
  // The highest index is held back, as that segment may still be being written, and indices up to
  // the last ingested one are dropped: with 3, 4 and 5 listed and 3 already in, just 4 is left.
  // Duplicates collapse to one entry.
  EXPECT_EQ(pixtrove::segments_to_ingest({0, 1, 2, 3, 4}, -1), (V{0, 1, 2, 3}));
  EXPECT_EQ(pixtrove::segments_to_ingest({3, 4, 5}, 3), (V{4}));
  EXPECT_EQ(pixtrove::segments_to_ingest({7, 7, 8}, -1), (V{7}));
  EXPECT_EQ(pixtrove::segments_to_ingest({4}, -1), V{});
  EXPECT_EQ(pixtrove::segments_to_ingest({}, -1), V{});
}

TEST(DashcamRing, probed_durations_count_with_a_floor_and_a_nominal_fallback) {
  EXPECT_DOUBLE_EQ(pixtrove::segment_seconds(1.96), 1.96);
  EXPECT_DOUBLE_EQ(pixtrove::segment_seconds(0.0005), 0.001);
  // An absent, zero, negative, infinite or NaN duration would spoil the sums the ring trims by, so
  // each counts as 2 s; a tiny positive one is raised to 0.001 s instead.
  for (auto probed : {std::optional<double>{}, std::optional<double>{0.0}, std::optional<double>{-1.0},
                      std::optional<double>{std::numeric_limits<double>::infinity()},
                      std::optional<double>{std::numeric_limits<double>::quiet_NaN()}}) {
    EXPECT_DOUBLE_EQ(pixtrove::segment_seconds(probed), 2.0);
  }
}

TEST(DashcamRing, trimming_keeps_the_head_and_the_ring_length) {
  struct Case {
    double ring_seconds;
    std::vector<double> seconds;  // segments 0, 1, 2, ... in order
    std::vector<std::int32_t> rolling;
  };
  // The two head segments do not count towards the ring length. With 30 s, fifteen segments of 2.0
  // s fit exactly and 7 to 21 stay; at 2.002 s fifteen make 30.03 s, so one more goes and the
  // queue starts at 8.
  const Case cases[] = {
      {3, {2, 2, 2}, {2}},
      {3, {2, 2, 2, 2}, {3}},
      {3, {2, 2, 2, 2, 2, 2}, {5}},
      {30, std::vector<double>(2 + 20, 2.0), {7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}},
      {30, std::vector<double>(2 + 20, 2.002), {8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}},
      {3, {2, 2, 5}, {2}},  // one segment longer than the ring still stays
      {5000, std::vector<double>(2 + 1801, 2.0), {}},  // limited to an hour: 1800 segments
  };
  for (const auto& c : cases) {
    DashcamRing ring(c.ring_seconds, 0, false, false);
    for (std::size_t i = 0; i < c.seconds.size(); ++i) ring.add_segment(segment(std::int32_t(i), c.seconds[i]));
    EXPECT_EQ(indices_of(ring.head_segments()), (std::vector<std::int32_t>{0, 1})) << c.ring_seconds;
    // For the hour limit the size and the first index stand in for the full list: rolling 2 to
    // 1802 is 1801 segments, or 3602 s, so segment 2 alone is dropped.
    if (c.ring_seconds > 3600) {
      EXPECT_EQ(ring.rolling_segments().size(), 1800u);
      EXPECT_EQ(ring.rolling_segments().front().index, 3);
    } else {
      EXPECT_EQ(indices_of(ring.rolling_segments()), c.rolling) << c.ring_seconds << " " << c.seconds.size();
    }
  }
}

TEST(DashcamRing, totals_clearing_and_the_memory_bound) {
  DashcamRing ring(60, 64, true, true);
  ASSERT_NE(ring.desktop_pcm(), nullptr);
  for (std::int32_t i = 0; i < 4; ++i) ring.add_segment(segment(i, 2, 500));
  ring.desktop_pcm()->push(counting(40));
  ring.mic_pcm()->push(counting(100));
  ring.mark_ingested(3);
  // The microphone ring holds 64 bytes, so of the 100 pushed just 64 count.
  EXPECT_EQ(ring.totals().bytes, 4u * 500 + 40 + 64);
  EXPECT_EQ(ring.totals().segments, 4u);

  ring.clear();
  EXPECT_EQ(ring.totals().bytes, 0u);
  EXPECT_EQ(ring.totals().segments, 0u);
  EXPECT_EQ(ring.last_ingested_index(), -1);
  ring.add_segment(segment(9, 2));
  EXPECT_EQ(indices_of(ring.head_segments()), (std::vector<std::int32_t>{9}));

  // Sound off: no PCM rings at all.
  DashcamRing silent(60, 1 << 20, false, false);
  EXPECT_EQ(silent.desktop_pcm(), nullptr);
  EXPECT_EQ(silent.mic_pcm(), nullptr);

  // Over the memory bound the oldest rolling segments go, as if the ring were shorter.
  DashcamRing bounded(60, 0, false, false, 3500);
  bool dropped = false;
  // add_segment stands left of the || so that it runs on each turn; the other way round, the first
  // drop would end the adding. Eight segments of 500 bytes make 4000, so rolling segment 2 goes
  // and seven, 3500 bytes with the head, remain.
  for (std::int32_t i = 0; i < 8; ++i) dropped = bounded.add_segment(segment(i, 2, 500)) || dropped;
  EXPECT_TRUE(dropped);
  EXPECT_EQ(indices_of(bounded.rolling_segments()), (std::vector<std::int32_t>{3, 4, 5, 6, 7}));
  EXPECT_LE(bounded.totals().bytes, 3500u);
}

TEST(DashcamRing, pcm_ring_wraps_and_copies_the_newest_in_time_order) {
  PcmRing ring(8);
  ring.push(counting(10));
  EXPECT_EQ(ring.filled(), 8u);
  EXPECT_EQ(ring.copy_newest(100), (std::vector<std::uint8_t>{2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(ring.copy_newest(3), (std::vector<std::uint8_t>{7, 8, 9}));
  EXPECT_TRUE(ring.copy_newest(0).empty());

  PcmRing full(16);
  full.push(counting(24, 100));
  EXPECT_EQ(full.copy_newest(12), counting(12, 112));

  PcmRing partly(16);
  partly.push(counting(4));
  partly.push(counting(4, 4));
  EXPECT_EQ(partly.filled(), 8u);
  EXPECT_EQ(partly.copy_newest(12), counting(8));
  partly.clear();
  EXPECT_TRUE(partly.copy_newest(4).empty());

  struct Case {
    double seconds;
    std::uint32_t rate;
    std::size_t capacity;
  };
  // Capacity is whole seconds times rate times 4, with a floor of one second (0.4 counts as 1, 2.9
  // as 2) and a ceiling of 536870912 bytes. At 44100, 3043 s needs 536785200 and fits, while 3044
  // s needs 536961600 and is cut to the ceiling.
  const Case capacities[] = {
      {30, 48000, 30u * 48000 * 4}, {0.4, 48000, 48000u * 4}, {2.9, 44100, 2u * 44100 * 4},
      {2797, 48000, 536870912u},    {3044, 44100, 536870912u}, {3043, 44100, 3043u * 44100 * 4},
  };
  for (const auto& c : capacities) EXPECT_EQ(PcmRing::capacity_for(c.seconds, c.rate), c.capacity) << c.seconds;
}

TEST(DashcamRing, selection_walks_back_over_consecutive_segments_only) {
  struct Case {
    std::vector<std::int32_t> head;
    std::vector<std::int32_t> rolling;
    std::optional<std::int32_t> open;
    double clip_seconds;
    std::vector<std::int32_t> parts;
  };
  // Segments are taken from the newest back until the clip length is reached, so the result can be
  // longer than asked: for 3 s, segment 3 gives 2 s and segment 2 makes it 4 s.
  const Case cases[] = {
      // Rolling 5..14 reach 20 s at segment 5; the open segment 15 is added.
      {{0, 1}, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 15, 20, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      // A gap before the rolling segments: the head is not spliced on.
      {{0, 1}, {9, 10, 11, 12, 13, 14}, 15, 20, {9, 10, 11, 12, 13, 14, 15}},
      // Right after the start the head continues the rolling queue.
      {{0, 1}, {2, 3}, 4, 20, {0, 1, 2, 3, 4}},
      {{0, 1}, {2, 3}, std::nullopt, 3, {2, 3}},
      // Only the open segment exists yet.
      {{}, {}, 0, 20, {0}},
      {{0, 1}, {2, 3}, std::nullopt, 0.0005, {3}},
      // An open segment that does not follow the ring: nothing older belongs to it.
      {{0, 1}, {2, 3}, 9, 20, {9}},
      {{}, {}, std::nullopt, 20, {}},
  };
  for (const auto& c : cases) {
    // At 3600 s nothing is trimmed. The first two segments added become the head, so a row with
    // rolling segments must list exactly two for the head.
    DashcamRing ring(3600, 0, false, false);
    for (auto i : c.head) ring.add_segment(segment(i, 2));
    for (auto i : c.rolling) ring.add_segment(segment(i, 2));
    std::optional<DashcamSegment> open;
    if (c.open) open = segment(*c.open, 1.2);
    auto selection = select_snapshot_segments(ring, c.clip_seconds, open);
    EXPECT_EQ(indices_of(selection.parts), c.parts) << c.clip_seconds << " open " << c.open.value_or(-1);
  }

  // The parts share the ring's bytes instead of copying them.
  DashcamRing ring(3600, 0, false, false);
  ring.add_segment(segment(0, 2));
  auto selection = select_snapshot_segments(ring, 2, std::nullopt);
  ASSERT_EQ(selection.parts.size(), 1u);
  // Equal pointers mean that a snapshot keeps its segments alive through shared ownership, even if
  // the ring drops them later.
  EXPECT_EQ(selection.parts[0].bytes.get(), ring.head_segments()[0].bytes.get());
  EXPECT_DOUBLE_EQ(selection.seconds, 2.0);
}
