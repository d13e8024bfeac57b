// A dashcam snapshot by the app's export (segments joined by stream copy, only the
// sound encoded) against the literal chain it replaces (concat, timestamp rewrite,
// probe, `-sseof` re-encode), on the same ring, for a 30-s and a 5-minute clip.
//   bench_dashcam_snapshot WORK_DIR [WIDTH HEIGHT]
// The ring is filled from segments made with the dashcam's live encode arguments
// (2-s key frames, reset timestamps, Matroska segments) from a moving test picture.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "services/dashcam/dashcam_export.h"
#include "services/encoding/pcm_audio.h"
#include "services/screen_recording/recording_pipeline.h"
#include "services/encoding/recording_plan.h"
#include "services/encoding/video_encoder_args.h"

using namespace pixtrove;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
// In seconds. It sets the longer of the two clips, the length of the test recording (4 s more) and
// the ring's capacity (10 s more), so the whole recording fits in the ring.
constexpr double kLongestClip = 300;
// Sound frames per second. A frame is two 16-bit samples, 4 bytes, so one second takes 192000
// bytes.
constexpr std::uint32_t kRate = 48000;

// The dashcam's own encode, with a moving test picture in place of the screen pipe.
bool make_segments(const fs::path& dir, const VideoExportPlan& plan, FrameSize size) {
  // The live argument list is cut around its input: what stands before and after the screen pipe
  // is kept, so the encode settings stay the dashcam's own.
  const FfmpegArgs live = dashcam_encode_args(plan, size, dir);
  const auto raw = std::find(live.begin(), live.end(), "rawvideo");
  const auto pipe = std::find(live.begin(), live.end(), "pipe:0");
  if (raw == live.end() || pipe == live.end()) return false;
  // Stops one short of "rawvideo" to drop the option that introduces it as well. Everything from
  // there through "pipe:0" is replaced by the test picture.
  FfmpegArgs args(live.begin(), raw - 1);
  extend_ffmpeg_args(args, {"-f", "lavfi", "-i",
                            "testsrc2=size=" + std::to_string(size.width) + "x" + std::to_string(size.height) +
                                ":rate=" + std::to_string(plan.fps),
                            "-t", std::to_string(static_cast<int>(kLongestClip) + 4), "-pix_fmt", "yuv420p"});
  // What followed the pipe goes last, since ffmpeg applies options to the next file named and
  // these belong to the output.
  args.insert(args.end(), pipe + 1, live.end());
  auto run = run_ffmpeg(args);
  if (!run || !run->success) {
    std::fprintf(stderr, "segment encode failed: %s\n", run ? run->text.c_str() : run.error().message().c_str());
    return false;
  }
  return true;
}

// Loads the segments in number order and stops at the first number without a file, so a gap would
// end the list early. A segment whose length can't be probed counts as 2 s, the key frame
// interval.
std::vector<DashcamSegment> read_segments(const fs::path& dir) {
  std::vector<DashcamSegment> all;
  for (int i = 0;; ++i) {
    const fs::path file = dir / segment_file_name(i);
    std::ifstream in(file, std::ios::binary);
    if (!in) break;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::istreambuf_iterator<char>(in),
                                                             std::istreambuf_iterator<char>());
    all.push_back({i, std::move(bytes), probe_media_duration(file).value_or(2.0)});
  }
  return all;
}

// Stands in for a running dashcam: finished segments and sound in `ring`, and the newest segment
// apart in `open`, as if still being written.
struct Ring {
  std::mutex mutex;
  DashcamRing ring{kLongestClip + 10, PcmRing::capacity_for(kLongestClip + 10, kRate), true, false};
  std::optional<DashcamSegment> open;
  // The callbacks hold `this`, so the Ring must outlive the source made here. Ring access goes
  // through a function run under the lock, so no reference to the ring needs to leave it.
  DashcamExportSource source() {
    return {[this] { return open; },
            [this](const std::function<void(DashcamRing&)>& use) {
              std::lock_guard lock(mutex);
              use(ring);
            }};
  }
};

// The chain as first built: every part written, concat list, copy join,
// timestamp rewrite, probe, the newest PCM, and the clip encoded from its end.
bool reference_chain(Ring& r, const VideoExportPlan& plan, double clip, const fs::path& folder,
                     const fs::path& output) {
  // Clears what an earlier call left behind, since the early returns below don't remove the
  // folder.
  fs::remove_all(folder);
  fs::create_directories(folder);
  SnapshotSelection selection;
  {
    // The lock covers only the choice of segments; the parts keep their bytes through shared
    // pointers, so the files are written after it is released.
    std::lock_guard lock(r.mutex);
    selection = select_snapshot_segments(r.ring, clip, r.open);
  }
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < selection.parts.size(); ++i) {
    paths.push_back(folder / dashcam_part_file_name(i));
    // The temporary stream closes with the statement, so each part is complete on disk before
    // ffmpeg opens it.
    std::ofstream(paths.back(), std::ios::binary)
        .write(reinterpret_cast<const char*>(selection.parts[i].bytes->data()),
               static_cast<std::streamsize>(selection.parts[i].bytes->size()));
  }
  auto list = dashcam_concat_list(paths);
  if (!list) return false;
  std::ofstream(folder / "dashcam_concat_list.txt") << *list;
  const fs::path joined = folder / "intermediate.mkv";
  auto run = run_ffmpeg(dashcam_concat_args(folder / "dashcam_concat_list.txt", joined));
  if (!run || !run->success) return false;
  if (!normalize_concat_timestamps(joined)) return false;
  const double duration = probe_media_duration(joined).value_or(selection.seconds);
  // The clip can't be longer than what was joined: asking for 300 s of a 298.5 s file gives 298.5.
  const double tail = std::min(clip, duration);
  std::vector<std::uint8_t> pcm;
  {
    std::lock_guard lock(r.mutex);
    // Rounds to whole frames before multiplying by 4, so the cut never falls inside a frame. For
    // 30 s that is 1440000 frames, or 5760000 bytes.
    pcm = r.ring.desktop_pcm()->copy_newest(static_cast<std::size_t>(std::llround(tail * kRate)) * 4);
  }
  // If the ring held less sound than the clip needs, zero samples fill the end with silence, and
  // the sound stays as long as the picture.
  pcm.resize(static_cast<std::size_t>(std::llround(tail * kRate)) * 4, 0);
  std::ofstream(folder / "audio.pcm", std::ios::binary)
      .write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size()));
  run = run_ffmpeg(mux_dashcam_clip(plan, joined.string(), (folder / "audio.pcm").string(), output.string(), tail, true));
  // Removed before the result is looked at, so it goes after a failed encode too. The removal is
  // part of the measured time.
  fs::remove_all(folder);
  return run && run->success;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_DIR [WIDTH HEIGHT]\n", argv[0]);
    return 2;
  }
  const fs::path work = argv[1];
  // The size is taken only when both numbers are given; a width alone leaves 1280x720.
  const FrameSize size = argc >= 4 ? FrameSize{static_cast<std::uint32_t>(std::atoi(argv[2])),
                                                static_cast<std::uint32_t>(std::atoi(argv[3]))}
                                    : FrameSize{1280, 720};
  VideoEvidenceSettings defaults;
  const VideoExportPlan plan = VideoExportPlan::from_settings(defaults);
  const fs::path segments = work / "segments";
  fs::create_directories(segments);

  std::printf("making %.0f s of dashcam segments at %ux%u, %u fps, %s/%s in %s...\n", kLongestClip + 4, size.width,
              size.height,
              plan.fps, plan.videoCodec.c_str(), plan.container.c_str(), plan.include ? plan.codec.c_str() : "no sound");
  std::fflush(stdout);
  auto t0 = Clock::now();
  if (!make_segments(segments, plan, size)) return 1;
  std::printf("  made in %.1f s\n", seconds_since(t0));
  auto all = read_segments(segments);
  // Leaves at least two finished segments for the ring besides the open one.
  if (all.size() < 3) return 1;

  Ring r;
  // All but the last segment go into the ring; the last becomes the open one.
  for (std::size_t i = 0; i + 1 < all.size(); ++i) r.ring.add_segment(all[i]);
  r.open = all.back();
  double recorded = 0;
  for (const auto& s : all) recorded += s.seconds;
  // A steady tone over the whole recording.
  std::vector<std::uint8_t> tone;
  for (std::size_t f = 0; f < static_cast<std::size_t>(recorded * kRate); ++f) {
    // A 440 Hz sine with a peak of 8000, well inside the 16-bit range, written alike to both
    // channels.
    const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265358979 * 440 * f / kRate));
    append_pcm_frame(tone, v, v);
  }
  r.ring.desktop_pcm()->push(tone);

  bool all_met = true;
  for (double clip : {30.0, kLongestClip}) {
    const fs::path app_out = work / ("app-" + std::to_string(static_cast<int>(clip)) + "." + plan.container);
    const fs::path ref_out = work / ("reference-" + std::to_string(static_cast<int>(clip)) + "." + plan.container);
    DashcamExportRequest request;
    request.plan = plan;
    request.output = {app_out, true};
    request.clip_seconds = clip;
    request.temp_root = work / "tmp";
    // Restarted after the request is built, so only the export itself is timed.
    t0 = Clock::now();
    auto exported = export_dashcam_snapshot(r.source(), request);
    const double app = seconds_since(t0);
    if (!exported) {
      std::printf("app export failed: %s\n", exported.error().message().c_str());
      return 1;
    }
    t0 = Clock::now();
    // Uses the same ring, plan and clip length as the export above, so both roads start from the
    // same material.
    if (!reference_chain(r, plan, clip, work / "snapshot_work", ref_out)) {
      std::printf("reference chain failed\n");
      return 1;
    }
    const double reference = seconds_since(t0);
    // Below 1 the app is faster: 3 s against 10 s gives 0.3, which still meets the target.
    const double ratio = app / reference;
    all_met = all_met && ratio <= 0.3;
    // Both clip lengths are probed from the finished files, so a ratio won by writing a shorter
    // clip would show.
    std::printf("== %.0f-s clip (app clip %.2f s, reference clip %.2f s)\n", clip,
                probe_media_duration(app_out).value_or(0), probe_media_duration(ref_out).value_or(0));
    std::printf("  app export (stream copy, sound encoded): %.2f s\n", app);
    std::printf("  reference (concat, normalise, probe, -sseof re-encode): %.2f s\n", reference);
    std::printf("  ratio %.3f  target <= 0.3: %s\n", ratio, ratio <= 0.3 ? "met" : "missed");
    std::fflush(stdout);
  }
  // 3 means everything ran but a target was missed, apart from 1 for a failed step and 2 for wrong
  // usage.
  return all_met ? 0 : 3;
}
