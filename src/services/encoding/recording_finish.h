#pragma once
// Finishing a standard recording: the producers stopped in order, the sound
// recovered and fitted to the video's length, then FFmpeg joins video and sound
// into a temporary file in the save folder, which is renamed onto the output
// name. The work folder stays: its owner removes it once the history names the
// file (a save journal in it tells a later start that the rename happened).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "services/encoding/ffmpeg_locator.h"
#include "services/capture/file_exists_prompt.h"
#include "services/encoding/recording_session.h"

namespace pixtrove {

inline constexpr std::uint64_t kSmallestUsableVideo = 256;

// What a finish works from once the encoder and the capture threads are done.
struct RecordingFiles {
  std::filesystem::path work_dir;
  std::filesystem::path intermediate;
  std::filesystem::path audio;
  VideoExportPlan plan;
  bool dashcam_mode = false;
};
// The sound fitted to `duration` (when known) and joined with the video into a
// temporary file beside `output`, noted in the work folder's save journal, then
// renamed onto its name (or the next free one). The answer is the saved file.
Result<std::filesystem::path> export_recording_files(const RecordingFiles& files, std::optional<double> duration,
                                                     const TargetPath& output, bool limit, double limit_seconds);

// The same in steps, for a caller that joins several recordings in one FFmpeg run:
// the sound fitted and the temporary file made; then either the whole finish, or,
// once the caller wrote the temporary file itself, only the steps after it.
struct PreparedExport {
  RecordingFiles files;
  TargetPath output;
  std::filesystem::path temp;
  bool audio = false;
};
Result<PreparedExport> prepare_recording_export(const RecordingFiles& files, std::optional<double> duration,
                                                const TargetPath& output);
Result<std::filesystem::path> finish_prepared_export(const PreparedExport& prepared, bool limit,
                                                     double limit_seconds);
Result<std::filesystem::path> complete_prepared_export(const PreparedExport& prepared);
// Whether the finish is the single direct join of video and sound, which several
// recordings can share one FFmpeg run for.
bool joins_in_one_run(const PreparedExport& prepared, bool limit);
// That join for each of `exports` (none with a limit), as one FFmpeg run with an
// output per recording.
FfmpegArgs mux_many_videos_with_pcm(const std::vector<const PreparedExport*>& exports);

Result<std::filesystem::path> finalize_recording_export(std::unique_ptr<RecordingPipeline> pipeline,
                                                        const TargetPath& output, bool limit, double limit_seconds);

// What plays of a Matroska file whose writer was killed (no closing index, a cut
// last cluster), rewritten whole by stream copy into `repaired`.
Result<std::filesystem::path> repair_intermediate(const std::filesystem::path& intermediate,
                                                  const std::filesystem::path& repaired);

FfmpegArgs mux_video_with_pcm(const VideoExportPlan& plan, const std::string& video, const std::string& pcm,
                              const std::string& output, bool limit, double limit_seconds);
FfmpegArgs reencode_video_cbr(std::uint32_t kbps, const std::string& video, const std::string& output, bool fast,
                              bool limit, double limit_seconds);
FfmpegArgs repack_video_mp4(const std::string& video, const std::string& output, std::uint32_t fps, bool limit,
                            double limit_seconds);
FfmpegArgs copy_video_only(const VideoExportPlan& plan, const std::string& video, const std::string& output,
                           bool limit, double limit_seconds);
// MP4 and QuickTime count time in units of one frame, so the Matroska
// intermediate's millisecond stamps come out as the exact frame rate.
void append_frame_timescale(FfmpegArgs& args, const std::string& container, std::uint32_t fps);
void append_duration_limit(FfmpegArgs& args, bool limit, double seconds);
std::uint64_t file_size_or_zero(const std::filesystem::path& path);
// The final file is written beside its name in the save folder (an unguessable
// hidden name with the same extension), then renamed onto it.
Result<std::filesystem::path> temporary_output(const std::filesystem::path& output);
// The mode a file created the usual way gets (mkstemps makes it 0600).
void make_readable_as_usual(const std::filesystem::path& file);

// The PCM length in bytes that matches a video of `seconds` (4 bytes a frame).
std::uint64_t pcm_bytes_for_duration(std::uint32_t sample_rate, double seconds);
// Pads the PCM file with silence at its end, or cuts it, to exactly `bytes`.
Status fit_pcm_length(const std::filesystem::path& pcm, std::uint64_t bytes);

}  // namespace pixtrove
