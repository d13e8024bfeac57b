#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/owned_temporaries.h"
#include "core/test_kill_point.h"
#include "services/capture/file_exists_prompt.h"
#include "services/dashcam/dashcam_export.h"
#include "services/library/capture_history_store.h"
#include "services/encoding/pcm_audio.h"
#include "services/screen_recording/recording_recovery.h"
#include "services/screen_recording/recording_save.h"
#include "state/app_state.h"
#include "unit/temp_dir.h"

namespace pixtrove {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::uint32_t kRate = 48000;

std::vector<std::uint8_t> frames_of(std::size_t count, std::int16_t value) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < count; ++i) append_pcm_frame(out, value, value);
  return out;
}

std::int16_t sample_at(const std::vector<std::uint8_t>& pcm, std::size_t frame) {
  std::int16_t v;
  std::memcpy(&v, &pcm[frame * kPcmFrameBytes], 2);
  return v;
}

TEST(DashcamPcmWindow, ends_with_the_video_and_pads_only_in_front) {
  struct Case {
    const char* name;
    std::size_t pushed_frames;  // all of value 100, the last ones as below
    double video_end;
    double seconds;
    std::size_t expected_bytes;
    std::size_t expected_silent_frames;  // at the start
  } cases[] = {
      // 10 s at 48000 Hz; the ring holds 250 000 frames (1 000 000 bytes) ending at the video's end.
      {"short ring padded at the start", 250'000, 250'000 / 48000.0, 10.0, 1'920'000, 230'000},
      {"ring longer than the clip", 960'000, 20.0, 10.0, 1'920'000, 0},
      {"clip of 0.0005 s counts as 0.001 s", 48'000, 1.0, 0.0005, 192, 0},
      // The sound runs 0.5 s ahead of the picture's end: that half second is left out.
      {"newest sound after the video's end left out", 48'000 * 5, 4.5, 2.0, 384'000, 0},
  };
  for (const Case& c : cases) {
    DashcamRing ring(60, PcmRing::capacity_for(60, kRate), true, false);
    ring.desktop_pcm()->push(frames_of(c.pushed_frames, 100));
    const auto pcm = dashcam_pcm_window(ring, false, kRate, c.video_end, c.seconds);
    ASSERT_EQ(pcm.size(), c.expected_bytes) << c.name;
    const std::size_t frames = pcm.size() / kPcmFrameBytes;
    const auto first_sound =
        static_cast<std::size_t>(std::find_if(pcm.begin(), pcm.end(), [](auto b) { return b != 0; }) - pcm.begin()) /
        kPcmFrameBytes;
    EXPECT_EQ(first_sound, c.expected_silent_frames) << c.name;
    EXPECT_EQ(sample_at(pcm, frames - 1), 100) << c.name << ": never silence at the end";
  }
}

TEST(DashcamPcmWindow, picks_the_frames_of_the_video_time_line) {
  // Sample values count the frames, so the window shows which frames it took.
  DashcamRing ring(60, PcmRing::capacity_for(60, kRate), true, false);
  std::vector<std::uint8_t> counted;
  for (int i = 0; i < 4800; ++i) append_pcm_frame(counted, static_cast<std::int16_t>(i), 0);
  ring.desktop_pcm()->push(counted);
  // The video ends at 0.05 s (frame 2400) and lasts 0.01 s: frames 1920..2399.
  const auto pcm = dashcam_pcm_window(ring, false, kRate, 0.05, 0.01);
  ASSERT_EQ(pcm.size(), 480u * kPcmFrameBytes);
  EXPECT_EQ(sample_at(pcm, 0), 1920);
  EXPECT_EQ(sample_at(pcm, 479), 2399);
  // Emptied: the time line goes on, what came before the emptying is silence.
  ring.desktop_pcm()->clear();
  std::vector<std::uint8_t> later;
  for (int i = 4800; i < 5040; ++i) append_pcm_frame(later, static_cast<std::int16_t>(i), 0);
  ring.desktop_pcm()->push(later);
  const auto after = dashcam_pcm_window(ring, false, kRate, 0.105, 0.01);
  ASSERT_EQ(after.size(), 480u * kPcmFrameBytes);
  EXPECT_EQ(sample_at(after, 239), 0);
  EXPECT_EQ(sample_at(after, 240), 4800);
  EXPECT_EQ(sample_at(after, 479), 5039);
}

TEST(DashcamPcmWindow, tracks_mixed_only_when_both_hold_sound) {
  const std::size_t n = 4800;
  auto window = [&](bool dual, std::size_t desktop_frames, std::size_t mic_frames, bool with_desktop = true) {
    DashcamRing ring(10, PcmRing::capacity_for(10, kRate), with_desktop, true);
    if (with_desktop) ring.desktop_pcm()->push(frames_of(desktop_frames, 10000));
    ring.mic_pcm()->push(frames_of(mic_frames, 10000));
    return dashcam_pcm_window(ring, dual, kRate, 0.1, 0.1);
  };
  // Both: 0.36 × 20000 + 0.5 × 20000 = 17200 in both channels.
  auto both = window(true, n, n);
  ASSERT_EQ(both.size(), n * kPcmFrameBytes);
  EXPECT_EQ(sample_at(both, n - 1), static_cast<std::int16_t>(17200.0f / 32767.0f * 32767.0f));
  // An empty microphone ring: the desktop copy as it is.
  EXPECT_EQ(sample_at(window(true, n, 0), n - 1), 10000);
  // One track only (no mix asked for): the desktop copy.
  EXPECT_EQ(sample_at(window(false, n, n), n - 1), 10000);
  // A microphone-only recording has no desktop ring: the microphone's sound.
  EXPECT_EQ(sample_at(window(false, 0, n, false), n - 1), 10000);
  // The microphone holding more than the desktop: the desktop's missing start is silence in the mix.
  auto longer_mic = window(true, n / 2, n);
  EXPECT_EQ(sample_at(longer_mic, 0), static_cast<std::int16_t>(10000.0f / 32767.0f * 32767.0f));
  EXPECT_EQ(sample_at(longer_mic, n - 1), sample_at(both, n - 1));
  // Both rings empty: silence of the clip's length.
  auto silent = window(true, 0, 0);
  EXPECT_EQ(silent, std::vector<std::uint8_t>(n * kPcmFrameBytes, 0));
}

TEST(DashcamClipLength, never_more_than_recorded_buffered_or_configured) {
  struct Case {
    double buffered, elapsed, limit, expected;
  } cases[] = {
      {60, 120, 30, 30},     // the configured length
      {60, 2, 30, 2},        // 2 s after the start
      {3, 100, 1, 1},        // amount 0 gives 1 s although the ring keeps 3 s
      {4.5, 100, 30, 4.5},   // what is buffered
      {0, 0, 30, 0.001},     // nothing yet
      {-1, -5, 0, 0.001},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(dashcam_clip_seconds(c.buffered, c.elapsed, c.limit), c.expected)
        << c.buffered << " " << c.elapsed << " " << c.limit;
  }
}

TEST(DashcamClipLength, start_cut_at_the_key_frame_within_a_frame_of_the_asked_start) {
  const double frame = 1 / 30.0;
  struct Case {
    std::vector<double> parts;  // oldest first, the open segment's complete beginning last
    double clip;
    std::size_t drop;
  } cases[] = {
      {std::vector<double>(15, 2.0), 30, 0},                                   // exactly the length
      {[] { auto p = std::vector<double>(15, 2.0); p.push_back(2.0); return p; }(), 30, 1},  // open one whole
      {[] { auto p = std::vector<double>(15, 2.0); p.push_back(1.98); return p; }(), 30, 1},  // a frame short
      {[] { auto p = std::vector<double>(15, 2.0); p.push_back(1.2); return p; }(), 30, 0},  // no key frame near
      {[] { auto p = std::vector<double>(15, 2.0); p.push_back(0.02); return p; }(), 30, 0},  // a frame long
      {[] { auto p = std::vector<double>(151, 2.0); p.push_back(1.99); return p; }(), 300, 2},
      {{2.0, 2.0}, 10, 0},                                                     // less buffered than asked
      {{2.0}, 0.001, 0},                                                       // the last part always stays
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(clip_start_parts_to_drop(cases[i].parts, cases[i].clip, frame), cases[i].drop) << i;
  }
}

TEST(DashcamConcatList, apostrophes_escaped_control_characters_refused) {
  auto list = dashcam_concat_list({"/tmp/it's here/dashcam_part_0000.mkv", "/tmp/b/dashcam_part_0001.mkv"});
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, "file '/tmp/it'\\''s here/dashcam_part_0000.mkv'\nfile '/tmp/b/dashcam_part_0001.mkv'\n");
  for (const char* bad : {"/tmp/a\nfile '/etc/passwd'/p.mkv", "/tmp/a\rb/p.mkv", "/tmp/tab\there/p.mkv",
                          "/tmp/del\x7f/p.mkv"}) {
    auto refused = dashcam_concat_list({"/tmp/ok.mkv", bad});
    ASSERT_FALSE(refused) << bad;
    EXPECT_NE(refused.error().message().find("control character"), std::string::npos);
  }
  EXPECT_EQ(dashcam_part_file_name(7), "dashcam_part_0007.mkv");
  EXPECT_EQ(dashcam_part_file_name(12345), "dashcam_part_12345.mkv");
}

// A framecrc listing of packets given as (dts, pts) in decoding order, 33 ms each.
std::string listing(std::initializer_list<std::pair<int, int>> packets) {
  std::string text = "#tb 0: 1/1000\n#media_type 0: video\n#stream#, dts,        pts, duration,     size, hash\n";
  for (auto [dts, pts] : packets) text += "0, " + std::to_string(dts) + ", " + std::to_string(pts) + ", 33, 100, 0x0\n";
  return text;
}

TEST(DashcamOpenSegment, cut_to_its_complete_beginning) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t expected;
    double seconds;  // from the first frame's start to the end of the newest kept one
  } cases[] = {
      {"complete with B-frames", listing({{-67, 0}, {-33, 100}, {0, 33}, {33, 67}, {67, 133}}), 5, 0.166},
      // P at 167 written, its B-frames (133 after 100) not yet: 0 … 100 stay.
      {"trailing P without its B-frames", listing({{-67, 0}, {-33, 100}, {0, 33}, {33, 67}, {67, 200}}), 4, 0.133},
      // P 200 then B 133: the B needs the P, and 167 is missing: back to 0 … 100.
      {"B written, its neighbour not", listing({{-67, 0}, {-33, 100}, {0, 33}, {33, 67}, {67, 200}, {100, 133}}), 4,
       0.133},
      {"a message line in between", listing({{0, 0}, {33, 33}}) + "[matroska @ 0x1] File ended prematurely\n", 2,
       0.066},
      {"only a P before its B-frames", listing({{-67, 0}, {-33, 100}}), 1, 0.033},
      {"nothing", "", 0, 0},
  };
  for (const Case& c : cases) {
    const CompletePrefix prefix = complete_prefix(c.text);
    EXPECT_EQ(prefix.packets, c.expected) << c.name;
    EXPECT_NEAR(prefix.seconds, c.seconds, 1e-9) << c.name;
  }
  EXPECT_EQ(complete_prefix(listing({{-67, 0}, {-33, 100}, {0, 33}, {33, 67}, {67, 200}})).listed, 5u);
  // Another time base: 90 kHz, 3000 a frame.
  const std::string ticks = "#tb 0: 1/90000\n0, -6000, 0, 3000, 1, 0x0\n0, -3000, 6000, 3000, 1, 0x0\n"
                            "0, 0, 3000, 3000, 1, 0x0\n";
  EXPECT_NEAR(complete_prefix(ticks).seconds, 0.1, 1e-9);
  // No time base named: no length (the segment's own is used instead).
  EXPECT_EQ(complete_prefix("0, 0, 0, 33, 1, 0x0\n").seconds, 0.0);
}

// ---- with real FFmpeg segments, made as the dashcam makes them ----

// "ffmpeg", or "ffprobe" from the same folder.
std::string run_tool(const std::string& name, const FfmpegArgs& args) {
  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) return {};
  const fs::path program = name == "ffmpeg" ? *ffmpeg : ffmpeg->parent_path() / name;
  auto out = run_ffmpeg_output(program, args, std::chrono::seconds(120), true);
  if (!out || !out->exit.success()) return {};
  return out->error_bytes;
}

struct Segments {
  std::vector<DashcamSegment> all;  // seg 0 … 11, 2 s each
};

// 24 s of a moving test picture, 2-s key frames, timestamps reset per Matroska segment.
// Their folder goes once they are read in; kept by the static, it would outlive the run.
const Segments& real_segments() {
  static const Segments made = [] {
    Segments s;
    TempDir dir;
    const std::string pattern = (dir.path() / "seg_%d.mkv").string();
    run_tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=192x108:rate=30",
                        "-t", "24", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                        "-force_key_frames", "expr:gte(t,n_forced*2)", "-f", "segment", "-segment_time", "2",
                        "-reset_timestamps", "1", "-segment_format", "matroska", pattern});
    for (int i = 0;; ++i) {
      const fs::path file = dir.path() / ("seg_" + std::to_string(i) + ".mkv");
      if (!fs::exists(file)) break;
      const std::string bytes = testing::read_all(file);
      s.all.push_back({i, std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()), 2.0});
    }
    return s;
  }();
  return made;
}

struct Probe {
  std::uint64_t frames = 0;
  double duration = 0;
  std::string video_codec;
  std::string audio_codec;
  double largest_step = 0;  // between consecutive video frames
};

Probe probe(const fs::path& file) {
  Probe p;
  std::istringstream streams(run_tool("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,codec_name",
                                                  "-of", "csv=p=0", file.string()}));
  for (std::string line; std::getline(streams, line);) {
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    (line.substr(comma + 1) == "video" ? p.video_codec : p.audio_codec) = line.substr(0, comma);
  }
  p.duration = std::atof(run_tool("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                              file.string()}).c_str());
  std::istringstream times(run_tool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                "frame=pts_time", "-of", "csv=p=0", file.string()}));
  std::vector<double> stamps;
  for (std::string line; std::getline(times, line);) {
    if (!line.empty()) stamps.push_back(std::atof(line.c_str()));
  }
  std::sort(stamps.begin(), stamps.end());
  p.frames = stamps.size();
  for (std::size_t i = 1; i < stamps.size(); ++i) p.largest_step = std::max(p.largest_step, stamps[i] - stamps[i - 1]);
  return p;
}

// The clip's sound as 48 kHz stereo s16le.
std::string decoded_sound(const fs::path& clip, const fs::path& raw) {
  run_tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-i", clip.string(), "-map", "0:a:0", "-f", "s16le",
                      "-ac", "2", "-ar", "48000", raw.string()});
  return testing::read_all(raw);
}

struct Dashcam {
  std::mutex mutex;
  DashcamRing ring{3600, PcmRing::capacity_for(60, kRate), true, false};
  std::optional<DashcamSegment> open;

  DashcamExportSource source() {
    return {[this] { return open; },
            [this](const std::function<void(DashcamRing&)>& use) {
              std::lock_guard lock(mutex);
              use(ring);
            }};
  }
};

DashcamExportRequest request_for(const fs::path& output, const fs::path& root, double clip, const char* container,
                                 bool audio) {
  DashcamExportRequest r;
  r.plan.container = container;
  r.plan.videoCodec = "h264";
  r.plan.codec = std::string(container) == "webm" || std::string(container) == "mkv" ? "opus" : "aac";
  r.plan.include = audio;
  r.output = {output, false};
  r.clip_seconds = clip;
  r.temp_root = root;
  return r;
}

bool skip_without_ffmpeg() { return !find_ffmpeg() || real_segments().all.size() < 12; }

std::size_t entries_in(const fs::path& folder) {
  std::error_code ec;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder, ec), fs::directory_iterator()));
}

TEST(DashcamExport, clip_from_segment_boundary_gap_free_in_the_output_container) {
  if (skip_without_ffmpeg()) GTEST_SKIP() << "ffmpeg not available";
  const auto& segs = real_segments().all;
  struct Case {
    const char* name;
    std::vector<int> queued;  // segment numbers put into the ring, in order
    std::optional<int> open;  // still open newest segment
    double clip;
    const char* container;
    bool audio;
    double expected_seconds;
    const char* audio_codec;
  } cases[] = {
      // The open segment is whole: the clip starts at the next key frame, 6 s exactly.
      {"6 s asked, three finished + the open one", {0, 1, 2, 3, 4, 5, 6, 7}, 8, 6.0, "mp4", true, 6.0, "aac"},
      {"5.97 s asked starts a frame late", {0, 1, 2, 3, 4, 5, 6, 7}, 8, 6.0 - 1 / 30.0, "mkv", false, 6.0, ""},
      {"clip starts at the boundary before the start", {0, 1, 2, 3, 4, 5}, std::nullopt, 5.0, "mkv", true, 6.0,
       "opus"},
      // Head 0, 1; rolling 5 … 9: the walk stops at the gap after 5, never splicing 0 and 1 on.
      {"a gap ends the walk", {0, 1, 5, 6, 7, 8, 9}, std::nullopt, 20.0, "mov", false, 10.0, ""},
      {"only the open segment", {}, 0, 6.0, "mp4", true, 2.0, "aac"},
  };
  for (const Case& c : cases) {
    TempDir out;
    Dashcam cam;
    for (int i : c.queued) cam.ring.add_segment(segs[i]);
    if (c.open) cam.open = segs[*c.open];
    auto plan = request_for(out.path() / (std::string("clip.") + c.container), out.path() / "tmp", c.clip,
                            c.container, c.audio);
    if (c.audio) cam.ring.desktop_pcm()->push(frames_of(kRate * 20, 3000));
    auto saved = export_dashcam_snapshot(cam.source(), plan);
    ASSERT_TRUE(saved) << c.name << ": " << saved.error().message();
    EXPECT_EQ(*saved, plan.output.path) << c.name;
    const Probe p = probe(*saved);
    EXPECT_EQ(p.video_codec, "h264") << c.name;
    EXPECT_EQ(p.audio_codec, c.audio_codec) << c.name;
    EXPECT_EQ(p.frames, static_cast<std::uint64_t>(std::lround(c.expected_seconds * 30))) << c.name;
    EXPECT_NEAR(p.duration, c.expected_seconds, 0.1) << c.name;
    EXPECT_LT(p.largest_step, 0.05) << c.name << ": a timestamp jump";
    EXPECT_EQ(entries_in(out.path() / "tmp"), 0u) << c.name << ": work folder left";
    EXPECT_EQ(entries_in(out.path()), 2u) << c.name << ": only the clip and the temp root";
  }
}

TEST(DashcamExport, open_segment_still_being_written_joins_without_a_jump) {
  if (skip_without_ffmpeg()) GTEST_SKIP() << "ffmpeg not available";
  const auto& segs = real_segments().all;
  TempDir out;
  Dashcam cam;
  for (int i = 0; i < 8; ++i) cam.ring.add_segment(segs[i]);
  // Half of segment 8: its last frames wait for B-frames the encoder has not written.
  const auto& whole = *segs[8].bytes;
  cam.open = DashcamSegment{8, std::make_shared<const std::vector<std::uint8_t>>(whole.begin(), whole.begin() + whole.size() / 2), 1.0};
  cam.ring.desktop_pcm()->push(frames_of(kRate * 20, 3000));
  auto saved = export_dashcam_snapshot(cam.source(), request_for(out.path() / "clip.mp4", out.path() / "tmp", 6.0, "mp4", true));
  ASSERT_TRUE(saved) << saved.error().message();
  const Probe p = probe(*saved);
  EXPECT_GT(p.frames, 180u);
  EXPECT_LT(p.frames, 240u);
  EXPECT_LT(p.largest_step, 0.05) << "a timestamp jump";
  EXPECT_NEAR(p.duration, p.frames / 30.0, 0.1);
  // The sound lasts as long as the picture: the cut segment counts with its kept
  // frames, not with the length the ring gave it.
  const std::string sound = decoded_sound(*saved, out.path() / "decoded.pcm");
  EXPECT_NEAR(static_cast<double>(sound.size() / 4) / kRate, p.frames / 30.0, 0.03);
}

TEST(DashcamExport, sound_lies_under_its_picture) {
  if (skip_without_ffmpeg()) GTEST_SKIP() << "ffmpeg not available";
  const auto& segs = real_segments().all;
  TempDir out;
  Dashcam cam;
  for (int i = 0; i < 10; ++i) cam.ring.add_segment(segs[i]);
  // 21 s of sound (it runs ahead of the encoded picture by 1 s): silent but for a
  // burst at 16.5 s of the recording.
  std::vector<std::uint8_t> pcm(kRate * 21 * kPcmFrameBytes, 0);
  for (std::size_t f = kRate * 33 / 2; f < kRate * 17; ++f) {
    const auto v = static_cast<std::int16_t>(f % 2 ? 12000 : -12000);
    std::memcpy(&pcm[f * 4], &v, 2);
    std::memcpy(&pcm[f * 4 + 2], &v, 2);
  }
  cam.ring.desktop_pcm()->push(pcm);
  auto plan = request_for(out.path() / "clip.mkv", out.path() / "tmp", 6.0, "mkv", true);
  plan.plan.codec = "pcm";
  auto saved = export_dashcam_snapshot(cam.source(), plan);
  ASSERT_TRUE(saved) << saved.error().message();
  // Segments 7, 8, 9 cover 14 … 20 s: the burst belongs 2.5 s into the clip.
  const std::string decoded = decoded_sound(*saved, out.path() / "decoded.pcm");
  ASSERT_GT(decoded.size(), 0u);
  std::size_t first = 0;
  while (first + 4 <= decoded.size() && decoded[first] == 0 && decoded[first + 1] == 0) first += 4;
  EXPECT_NEAR(static_cast<double>(first / 4) / kRate, 2.5, 0.01);
  EXPECT_NEAR(static_cast<double>(decoded.size() / 4) / kRate, 6.0, 0.05);
}

TEST(DashcamExport, copy_that_the_container_refuses_falls_back_to_an_encode) {
  if (skip_without_ffmpeg()) GTEST_SKIP() << "ffmpeg not available";
  const auto& segs = real_segments().all;
  TempDir out;
  Dashcam cam;
  for (int i = 0; i < 6; ++i) cam.ring.add_segment(segs[i]);
  cam.ring.desktop_pcm()->push(frames_of(kRate * 12, 3000));
  // H.264 cannot go into WebM: the joined segments are encoded, cut to the clip from their end.
  auto plan = request_for(out.path() / "clip.webm", out.path() / "tmp", 3.0, "webm", true);
  auto saved = export_dashcam_snapshot(cam.source(), plan);
  ASSERT_TRUE(saved) << saved.error().message();
  const Probe p = probe(*saved);
  EXPECT_EQ(p.video_codec, "vp9");
  EXPECT_EQ(p.audio_codec, "opus");
  EXPECT_NEAR(p.duration, 3.0, 0.15);
}

TEST(DashcamExport, failures_leave_nothing_behind) {
  if (skip_without_ffmpeg()) GTEST_SKIP() << "ffmpeg not available";
  const auto& segs = real_segments().all;
  TempDir out;
  {
    Dashcam empty;
    auto r = export_dashcam_snapshot(empty.source(), request_for(out.path() / "a.mp4", out.path() / "tmp", 6, "mp4", true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Videobeweis buffer empty");
  }
  for (const char* root : {"line\nbreak", "carriage\rreturn"}) {
    Dashcam cam;
    for (int i = 0; i < 4; ++i) cam.ring.add_segment(segs[i]);
    auto r = export_dashcam_snapshot(cam.source(), request_for(out.path() / "b.mp4", out.path() / root, 6, "mp4", true));
    ASSERT_FALSE(r) << root;
    EXPECT_NE(r.error().message().find("control character"), std::string::npos) << r.error().message();
    EXPECT_EQ(entries_in(out.path() / root), 0u);
  }
  EXPECT_FALSE(fs::exists(out.path() / "a.mp4"));
  EXPECT_FALSE(fs::exists(out.path() / "b.mp4"));
  // Nothing else in the save folder: no temporary file left.
  EXPECT_EQ(entries_in(out.path()), 3u);
}

TEST(DashcamExport, apostrophe_in_the_folder_and_two_exports_at_once) {
  if (skip_without_ffmpeg()) GTEST_SKIP() << "ffmpeg not available";
  const auto& segs = real_segments().all;
  TempDir out;
  Dashcam cam;
  for (int i = 0; i < 8; ++i) cam.ring.add_segment(segs[i]);
  cam.ring.desktop_pcm()->push(frames_of(kRate * 16, 3000));
  const fs::path root = out.path() / "it's a 'tmp'";
  const fs::path save = out.path() / "Vid'eos";
  fs::create_directories(save);
  Result<fs::path> results[2] = {AppError::other("not run"), AppError::other("not run")};
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    threads[t] = std::thread([&, t] {
      results[t] = export_dashcam_snapshot(cam.source(), request_for(save / "clip.mp4", root, 4.0, "mp4", true));
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(results[0]) << results[0].error().message();
  ASSERT_TRUE(results[1]) << results[1].error().message();
  // The second one to finish takes the next free name.
  EXPECT_NE(*results[0], *results[1]);
  for (const auto& r : results) EXPECT_EQ(probe(*r).frames, 120u);
  EXPECT_EQ(entries_in(save), 2u);
  EXPECT_EQ(entries_in(root), 0u);
}

}  // namespace
}  // namespace pixtrove

namespace pixtrove {
namespace {

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  return names;
}

// A clip of 4 s with its sound, to be saved as saves/clip.mp4 and entered into a
// history of its own, in a folder of its own.
struct ClipSave {
  explicit ClipSave(const std::vector<DashcamSegment>& segs) {
    fs::create_directories(saves);
    if (!app_state_registered()) register_app_state(std::make_unique<AppState>());
    app_state().capture_history_path.set(history);
    app_state().history_entries.set({});
    for (int i = 0; i < 4; ++i) cam.ring.add_segment(segs[i]);
    cam.ring.desktop_pcm()->push(frames_of(kRate * 10, 3000));
    request.enter = [](const fs::path& saved) { return add_recording_to_history(saved, false); };
  }
  TempDir out;
  fs::path saves = out.path() / "saves", root = out.path() / "tmp", history = out.path() / "history.json";
  Dashcam cam;
  DashcamExportRequest request = request_for(saves / "clip.mp4", root, 4.0, "mp4", true);
};

// A kill -9 at each step of a clip's save, then the next start's sweep: nothing
// half-written is left visible, no temporary stays, and a clip that was saved is
// named by the history exactly once.
TEST(DashcamExport, a_kill_at_any_step_of_a_clip_save_leaves_one_whole_clip_or_none) {
  if (skip_without_ffmpeg()) GTEST_SKIP() << "ffmpeg not available";
  const auto& segs = real_segments().all;
  struct Case {
    const char* step;  // "" runs to the end
    bool clip_kept;
  } cases[] = {{"", true}, {"snapshot-written", false}, {"snapshot-placed", true}, {"snapshot-entered", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    ClipSave save(segs);
    const fs::path &saves = save.saves, &root = save.root, &history = save.history;
    Dashcam& cam = save.cam;
    const DashcamExportRequest& request = save.request;

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      arm_kill_point(c.step);
      ::_exit(export_dashcam_snapshot(cam.source(), request) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (*c.step) {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    // The next start: the history as stored, then the sweep of the temporary and save folders.
    auto stored = open_capture_history(history);
    ASSERT_TRUE(stored);
    app_state().history_entries.set(std::move(*stored));
    static constexpr OwnedKind kWork[] = {OwnedKind::RecordingFolder, OwnedKind::SnapshotFolder};
    static constexpr OwnedKind kSave[] = {OwnedKind::VideoTemp};
    const SweepResult work = sweep_owned_temporaries(root, kWork);
    (void)sweep_owned_temporaries(saves, kSave);
    (void)recover_recording_folders(work.to_recover);

    EXPECT_TRUE(names_in(root).empty()) << ::testing::PrintToString(names_in(root));
    const auto entries = app_state().history_entries.read([](const CaptureHistoryStore& s) { return s.entries; });
    if (!c.clip_kept) {
      EXPECT_TRUE(names_in(saves).empty()) << ::testing::PrintToString(names_in(saves));
      EXPECT_TRUE(entries.empty());
      continue;
    }
    ASSERT_EQ(names_in(saves), std::vector<std::string>{"clip.mp4"});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->path, (saves / "clip.mp4").string());
    const Probe p = probe(saves / "clip.mp4");
    EXPECT_EQ(p.audio_codec, "aac");
    EXPECT_NEAR(p.duration, 4.0, 0.1);
  }
}

// A finished clip that cannot take its name (the network share went away) is not
// deleted: it waits under its temporary name, its folder with the journal, and the
// next start saves that very file.
TEST(DashcamExport, a_finished_clip_that_cannot_take_its_name_is_saved_at_the_next_start) {
  if (skip_without_ffmpeg()) GTEST_SKIP() << "ffmpeg not available";
  ClipSave save(real_segments().all);
  const fs::path &saves = save.saves, &root = save.root;

  refuse_placement_for_tests({true, ENOSYS, EIO});
  const auto failed = export_dashcam_snapshot(save.cam.source(), save.request);
  refuse_placement_for_tests({});
  ASSERT_FALSE(failed.ok());
  const std::vector<std::string> waiting = names_in(saves);
  ASSERT_EQ(waiting.size(), 1u) << ::testing::PrintToString(waiting);
  EXPECT_TRUE(waiting[0].starts_with(".pixtrove-video-")) << waiting[0];
  EXPECT_EQ(names_in(root).size(), 1u) << "the clip's folder, with its journal";

  // The next start, in the app's order; this process stands for the one that ended.
  const RunningCheck ended = [](const platform::ProcessIdentity&) { return false; };
  static constexpr OwnedKind kWork[] = {OwnedKind::RecordingFolder, OwnedKind::SnapshotFolder};
  static constexpr OwnedKind kSave[] = {OwnedKind::VideoTemp};
  const SweepResult work = sweep_owned_temporaries(root, kWork, ended);
  (void)recover_recording_folders(work.to_recover);
  (void)sweep_owned_temporaries(saves, kSave, ended);
  EXPECT_TRUE(names_in(root).empty()) << ::testing::PrintToString(names_in(root));
  ASSERT_EQ(names_in(saves), std::vector<std::string>{"clip.mp4"});
  const auto entries = app_state().history_entries.read([](const CaptureHistoryStore& s) { return s.entries; });
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]->path, (saves / "clip.mp4").string());
  EXPECT_NEAR(probe(saves / "clip.mp4").duration, 4.0, 0.1);
}

}  // namespace
}  // namespace pixtrove
