/*
 * Runs the dashcam's segment handling against real files. FFmpeg encodes one short clip into four
 * segments, made once and shared, and tests copy what they need into their own folder, because an
 * ingest pass deletes the files it queues. A pass lists the folder, leaves the newest segment
 * alone, reads and probes the others and puts them into a SharedDashcamRing, whose lock the helper
 * queued takes to read it back. The fixture skips its tests when there is no FFmpeg.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "services/dashcam/dashcam_segments.h"
#include "services/encoding/ffmpeg_locator.h"
#include "services/screen_recording/raw_video_matroska.h"
#include "services/screen_recording/recording_pipeline.h"
#include "unit/temp_dir.h"

namespace fs = std::filesystem;
using namespace pixtrove;
using pixtrove::testing::TempDir;

namespace {

constexpr FrameSize kSize{64, 48};

// I420 frames of a moving bar, one a tick, as the capture thread writes them.
fs::path write_raw_frames(const fs::path& dir, int frames, std::uint32_t fps) {
  const std::size_t luma = kSize.width * kSize.height;
  // An I420 frame is the luma plane plus two quarter-size chroma planes, 3072 * 3 / 2 = 4608 bytes
  // here. The 128 leaves chroma neutral; the loop below rewrites luma alone, within 16 to 235.
  std::vector<char> frame(luma * 3 / 2, char(128));
  const fs::path raw = dir / "frames.mkv";
  std::ofstream out(raw, std::ios::binary);
  auto put = [&](const std::vector<std::uint8_t>& bytes) {
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  put(raw_video_matroska_head(kSize, fps));
  for (int f = 0; f < frames; ++f) {
    for (std::size_t i = 0; i < luma; ++i) frame[i] = char((i % kSize.width + f * 3) % 220 + 16);
    put(raw_video_matroska_frame_prefix(static_cast<std::uint64_t>(f), fps, frame.size()));
    out.write(frame.data(), static_cast<std::streamsize>(frame.size()));
  }
  // The stream closes on return, so the file is whole before FFmpeg opens it.
  return raw;
}

// The dashcam's own encode arguments, fed from a file instead of the pipe.
bool encode_segments(const fs::path& work_dir, double seconds) {
  VideoExportPlan plan;
  plan.container = "mkv";
  plan.videoBitrateKbps = 500;
  // Written beside work_dir, not in it, so that work_dir holds segments alone.
  const fs::path raw = write_raw_frames(work_dir.parent_path(), static_cast<int>(seconds * plan.fps), plan.fps);
  FfmpegArgs args = dashcam_encode_args(plan, kSize, work_dir);
  std::replace(args.begin(), args.end(), std::string("pipe:0"), raw.string());
  auto run = run_ffmpeg(args);
  fs::remove(raw);
  return run && run->success;
}

// Real segments, made once: seg_0000..seg_0003 of a 7-s encode (2, 2, 2, 1 s).
const fs::path& segment_fixture() {
  // Function-local statics are set up once, and dir comes first because the lambda needs it; the
  // folder lives until the program ends. A failed encode leaves an empty path, which SetUp turns
  // into a failure.
  static TempDir dir;
  static fs::path work = [] {
    fs::path w = dir.path() / "work";
    fs::create_directory(w);
    return encode_segments(w, 7) ? w : fs::path();
  }();
  return work;
}

fs::path fresh_copy(const TempDir& dir, std::initializer_list<int> indices) {
  const fs::path work = dir.path() / "work";
  fs::create_directories(work);
  for (int i : indices) {
    // Indices above 3 reuse the four real files: segment 11 is a copy of 3, the 1-s one.
    fs::copy_file(segment_fixture() / segment_file_name(i % 4), work / segment_file_name(i),
                  fs::copy_options::overwrite_existing);
  }
  return work;
}

// Head first, then rolling, which is the order of arrival. It takes the lock itself, so the
// watcher may be running meanwhile.
std::vector<std::int32_t> queued(SharedDashcamRing& shared) {
  std::lock_guard lock(shared.lock);
  std::vector<std::int32_t> out;
  for (const auto* q : {&shared.ring.head_segments(), &shared.ring.rolling_segments()}) {
    for (const auto& s : *q) out.push_back(s.index);
  }
  return out;
}

class DashcamSegments : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!find_ffmpeg()) GTEST_SKIP() << "no FFmpeg";
    ASSERT_FALSE(segment_fixture().empty()) << "the dashcam encode failed";
  }
  TempDir dir;
};

}  // namespace

TEST_F(DashcamSegments, encode_makes_two_second_segments_with_their_own_timestamps) {
  std::vector<std::int32_t> indices = *list_segment_indices(segment_fixture());
  ASSERT_EQ(indices, (std::vector<std::int32_t>{0, 1, 2, 3}));
  for (int i = 0; i < 3; ++i) {
    auto seconds = probe_media_duration(segment_fixture() / segment_file_name(i));
    ASSERT_TRUE(seconds);
    EXPECT_NEAR(*seconds, 2.0, 0.1) << "segment " << i;
  }
}

TEST_F(DashcamSegments, segment_pattern_survives_odd_folder_names) {
  // An apostrophe, a line break and a per cent sign in the temporary folder's name.
  const fs::path odd = dir.path() / "it's\nodd %d" / "work";
  fs::create_directories(odd);
  ASSERT_TRUE(encode_segments(odd, 3));
  EXPECT_EQ(*list_segment_indices(odd), (std::vector<std::int32_t>{0, 1}));
  // The segment pattern is itself a format string, so a per cent sign in the folder must be
  // doubled or it would be read as the start of a number field.
  EXPECT_EQ(segment_pattern("/tmp/a%b"), "/tmp/a%%b/seg_%04d.mkv");
}

TEST_F(DashcamSegments, pass_ingests_finished_segments_in_order_and_keeps_the_newest) {
  const fs::path work = fresh_copy(dir, {0, 1, 2, 3});
  auto ring = make_dashcam_ring(30, 48000, false, false);
  // Segments 0 and 1 fill the head, 2 goes to the rolling queue, and each file is removed once it
  // is in; 3 stays on disk as the newest.
  ASSERT_TRUE(ingest_finished_segments(work, *ring));
  EXPECT_EQ(queued(*ring), (std::vector<std::int32_t>{0, 1, 2}));
  EXPECT_EQ(*list_segment_indices(work), (std::vector<std::int32_t>{3}));
  {
    std::lock_guard lock(ring->lock);
    EXPECT_EQ(ring->ring.last_ingested_index(), 2);
    EXPECT_EQ(ring->ring.head_segments().size(), 2u);
    EXPECT_NEAR(ring->ring.rolling_segments().front().seconds, 2.0, 0.1);
    EXPECT_EQ(ring->ring.head_segments().front().bytes->size(),
              fs::file_size(segment_fixture() / segment_file_name(0)));
  }

  auto newest = flush_dashcam_segments(work, *ring);
  ASSERT_TRUE(newest);
  ASSERT_TRUE(*newest);
  EXPECT_EQ((*newest)->index, 3);
  EXPECT_EQ((*newest)->bytes->size(), fs::file_size(work / segment_file_name(3)));
  EXPECT_TRUE(fs::exists(work / segment_file_name(3))) << "the open segment is read, not consumed";
  EXPECT_EQ(dashcam_ring_totals(*ring).segments, 3u);

  clear_dashcam_ring(*ring);
  EXPECT_EQ(dashcam_ring_totals(*ring).bytes, 0u);
  EXPECT_EQ(ring->ring.last_ingested_index(), -1);
}

TEST_F(DashcamSegments, odd_entries_are_skipped_without_stopping_the_pass) {
  const fs::path work = fresh_copy(dir, {2, 5, 6});
  std::ofstream(work / segment_file_name(1), std::ios::binary) << std::string(200, 'x');   // tiny
  std::ofstream(work / segment_file_name(3), std::ios::binary) << std::string(4000, '\x7f');  // corrupt
  fs::create_directory(work / segment_file_name(0));                                       // a folder
  // Opening a FIFO for reading normally waits for a writer, so a pass that opened it plainly would
  // hang here.
  ASSERT_EQ(::mkfifo((work / segment_file_name(4)).c_str(), 0600), 0);                     // never blocks
  fs::create_symlink(segment_fixture() / segment_file_name(0), work / "seg_0007.mkv");     // newest: a link

  auto ring = make_dashcam_ring(30, 48000, false, false);
  ASSERT_TRUE(ingest_finished_segments(work, *ring));
  // The corrupt file counts the nominal 2 s; 1 (tiny), 0, 4 and the link stay where they are.
  EXPECT_EQ(queued(*ring), (std::vector<std::int32_t>{2, 3, 5, 6}));
  EXPECT_EQ(*list_segment_indices(work), (std::vector<std::int32_t>{0, 1, 4, 7}));
  {
    std::lock_guard lock(ring->lock);
    // Segments 2 and 3 arrive first and form the head, so [1] is the corrupt file.
    EXPECT_DOUBLE_EQ(ring->ring.head_segments()[1].seconds, kNominalSegmentSeconds);
  }
  EXPECT_FALSE(read_newest_segment(work, *ring)) << "a link is not read";
}

TEST_F(DashcamSegments, vanished_segment_is_an_error_and_leaves_the_ring_as_it_was) {
  const fs::path work = fresh_copy(dir, {0});
  auto ring = make_dashcam_ring(30, 48000, false, false);
  auto gone = ingest_segment(work, 1, *ring);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), AppError::Kind::Io);
  // A failed read must not move the last ingested index, or later passes would take the segment as
  // done and pass over it.
  EXPECT_EQ(ring->ring.last_ingested_index(), -1);
  EXPECT_FALSE(ingest_finished_segments(dir.path() / "no-such-folder", *ring));
  EXPECT_FALSE(flush_dashcam_segments(dir.path() / "no-such-folder", *ring));
  EXPECT_FALSE(read_newest_segment(dir.path() / "no-such-folder", *ring));
}

TEST_F(DashcamSegments, concurrent_passes_queue_each_segment_once_in_order) {
  std::initializer_list<int> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const fs::path work = fresh_copy(dir, all);
  auto ring = make_dashcam_ring(3600, 48000, false, false);
  std::atomic<int> failures{0};
  std::vector<std::thread> passes;
  for (int t = 0; t < 4; ++t) {
    passes.emplace_back([&] {
      // Twelve passes compete for the same files. If one could list a file that another then
      // removes, its read would fail as for a vanished segment and count in failures; if two could
      // read it first, the index would be queued twice.
      for (int k = 0; k < 3; ++k) {
        if (!ingest_finished_segments(work, *ring)) ++failures;
        (void)read_newest_segment(work, *ring);
      }
    });
  }
  for (auto& t : passes) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(queued(*ring), (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(DashcamSegments, watcher_ingests_while_running_and_makes_a_last_pass_after_the_stop) {
  const fs::path work = fresh_copy(dir, {0, 1});
  auto ring = make_dashcam_ring(30, 48000, false, false);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto watcher = spawn_segment_watcher(work, stop, ring);
  ASSERT_TRUE(watcher);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (queued(*ring).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(queued(*ring), (std::vector<std::int32_t>{0}));
  // The order matters: a file still being copied has the highest index, so a pass leaves it alone.
  // Copied the other way round, 2 could be read half written.
  fs::copy_file(segment_fixture() / segment_file_name(2), work / segment_file_name(2));
  fs::copy_file(segment_fixture() / segment_file_name(3), work / segment_file_name(3));
  stop->store(true);
  // The last pass runs before the thread ends, so the join must come before the queue is read.
  // With 3 on disk as the newest, 1 and 2 now count as finished.
  watcher->join();
  EXPECT_EQ(queued(*ring), (std::vector<std::int32_t>{0, 1, 2}));
}

TEST_F(DashcamSegments, closed_ring_takes_nothing_more_in) {
  const fs::path work = fresh_copy(dir, {0, 1, 2});
  auto ring = make_dashcam_ring(30, 48000, false, false);
  ring->closed.store(true);
  // A closed ring is not an error: the pass succeeds but neither queues nor deletes.
  EXPECT_TRUE(ingest_finished_segments(work, *ring));
  EXPECT_TRUE(queued(*ring).empty());
  EXPECT_EQ(*list_segment_indices(work), (std::vector<std::int32_t>{0, 1, 2}));
}

TEST(DashcamRingShared, pcm_goes_only_to_the_rings_that_exist_and_memory_bound_warns_once) {
  const std::vector<std::uint8_t> frames(16, 7);
  auto single = make_dashcam_ring(3, 48000, true, false);
  push_primary_pcm(*single, frames.data(), frames.size());
  push_mic_pcm(*single, frames.data(), frames.size());  // no microphone ring: dropped
  EXPECT_EQ(dashcam_ring_totals(*single).bytes, 16u);
  EXPECT_EQ(single->ring.desktop_pcm()->capacity(), 3u * 48000 * 4);

  auto none = make_dashcam_ring(3, 48000, false, false);
  push_primary_pcm(*none, frames.data(), frames.size());
  EXPECT_EQ(dashcam_ring_totals(*none).bytes, 0u);
  EXPECT_EQ(none->ring.desktop_pcm(), nullptr);

  // A 5000-s ring keeps 3600 s and 512 MiB of PCM per source, resident only as it fills.
  auto longest = make_dashcam_ring(5000, 48000, true, true);
  EXPECT_DOUBLE_EQ(longest->ring.ring_seconds(), 3600.0);
  // Even 3600 s would need 3600 * 48000 * 4 = 691200000 bytes, so the capacity stops at its own
  // ceiling of 536870912.
  EXPECT_EQ(longest->ring.mic_pcm()->capacity(), 536870912u);
  EXPECT_GT(dashcam_memory_bound(), 0u);
}

TEST_F(DashcamSegments, memory_bound_drops_the_oldest_rolling_segments) {
  const fs::path work = fresh_copy(dir, {0, 1, 2, 3, 4, 5, 6});
  const std::uint64_t one = fs::file_size(work / segment_file_name(2));
  // The ring is long enough that time trims nothing; the last argument, room for about four
  // segments, is what takes effect when six are queued.
  auto ring = make_dashcam_ring(3600, 48000, false, false, one * 4);
  ASSERT_TRUE(ingest_finished_segments(work, *ring));
  EXPECT_TRUE(ring->memory_warned.load());
  EXPECT_LE(dashcam_ring_totals(*ring).bytes, one * 4 + one);
  const auto q = queued(*ring);
  // Drops come from between the two ends: the head stays, so 0 is in front, and 5 is the last one
  // taken, since 6 is the newest on disk.
  EXPECT_EQ(q.front(), 0);
  EXPECT_EQ(q.back(), 5);
}
