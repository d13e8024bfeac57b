#pragma once
// A clip of the running dashcam's last seconds, made while it goes on recording:
// the segments that cover the clip are joined by stream copy in a private work
// folder, in the same FFmpeg run that encodes the sound (from the PCM rings, lined
// up with the picture), and the finished file is renamed onto its name in the save
// folder. When the copy cannot go into the output container, the clip is
// re-encoded from the joined segments instead.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "services/dashcam/dashcam_ring.h"
#include "services/encoding/ffmpeg_locator.h"
#include "services/capture/file_exists_prompt.h"
#include "services/encoding/recording_plan.h"

namespace pixtrove {

// The running dashcam as an export sees it.
struct DashcamExportSource {
  // Moves the finished segments into the ring and reads the still open newest one;
  // nothing when there is none or the read fails.
  std::function<std::optional<DashcamSegment>()> flush;
  // Runs `use` while holding the ring's lock.
  std::function<void(const std::function<void(DashcamRing&)>& use)> with_ring;
};

struct DashcamExportRequest {
  VideoExportPlan plan;
  bool dual_audio = false;  // "both": the microphone ring is a second track to mix
  TargetPath output;
  double clip_seconds = 0;
  std::filesystem::path temp_root;  // the work folder goes in here
  // What the saved clip needs before its work folder may go (its history entry).
  // Should it fail, the folder stays with its save journal, and the next start's
  // sweep completes the save instead of leaving a clip the library never names.
  std::function<Status(const std::filesystem::path&)> enter;
};

// The clip's file, at the output path or, when that was taken meanwhile, the next
// free name; "Videobeweis buffer empty" when the ring holds nothing.
Result<std::filesystem::path> export_dashcam_snapshot(const DashcamExportSource& source,
                                                      const DashcamExportRequest& request);

// Rewrites the joined file's timestamps by a stream copy; a failed rewrite keeps
// the raw join (logged), a failed rename is an error.
Status normalize_concat_timestamps(const std::filesystem::path& joined);

// The pieces, for tests and the benchmark.
std::string dashcam_part_file_name(std::size_t index);
// "file '<path>'" lines, apostrophes as '\''; a path with a control character is refused.
Result<std::string> dashcam_concat_list(const std::vector<std::filesystem::path>& parts);
// The parts as one input: the file itself, or the concat list of several.
FfmpegArgs dashcam_video_input(const std::vector<std::filesystem::path>& parts, const std::filesystem::path& list);
FfmpegArgs dashcam_concat_args(const std::filesystem::path& list, const std::filesystem::path& joined);

// The longest beginning, in decoding order, of a video that holds every frame up to
// its end (a segment the encoder is still writing ends with frames whose B-frames
// are not written yet), read from FFmpeg's framecrc listing.
struct CompletePrefix {
  std::size_t packets = 0;  // in the beginning
  std::size_t listed = 0;   // in the whole listing
  double seconds = 0;       // the beginning's length; 0 when the listing names no time base
};
CompletePrefix complete_prefix(std::string_view framecrc);

// The video input (`dashcam_video_input`) copied into the output container with the
// PCM encoded beside it.
FfmpegArgs dashcam_copy_mux_args(const VideoExportPlan& plan, const FfmpegArgs& video_input,
                                 const std::optional<std::string>& pcm, const std::string& output);

// How many of the clip's first parts to leave out so that it starts at the key frame
// (a part's start) nearest above the asked start: the rest lasts at least the clip
// length less one frame. Parts start on key frames only, so the clip can stay up to a
// part's length longer.
std::size_t clip_start_parts_to_drop(const std::vector<double>& part_seconds, double clip_seconds, double frame_seconds);

// `seconds` of PCM ending where the clip's video ends (`video_end_seconds` on the
// recording's time line, which starts at its first frame): taken from the rings
// (two tracks mixed when `dual_audio`), silence before what the rings still hold.
std::vector<std::uint8_t> dashcam_pcm_window(const DashcamRing& ring, bool dual_audio, std::uint32_t sample_rate,
                                             double video_end_seconds, double seconds);

}  // namespace pixtrove
