#pragma once
// FFmpeg's codec options for a recording: video and audio encoder lists, the
// libx264 constant-bit-rate block, the dashcam clip encode, and the once-per-process
// probe for a hardware H.264 encoder.
#include <optional>
#include <string>
#include <string_view>

#include "services/encoding/ffmpeg_locator.h"
#include "services/encoding/recording_plan.h"

namespace pixtrove {

// Amf stands for the AMD/Intel road, which on Linux is VA-API ("h264_vaapi").
enum class HardwareEncoder { None, Nvenc, Amf, Qsv };
std::string_view hardware_encoder_name(HardwareEncoder encoder);  // "h264_nvenc", ...; "" for none
// The render node VA-API encodes on.
inline constexpr const char* kVaapiRenderNode = "/dev/dri/renderD128";

// Runs the probe once per process; callers that come while it runs wait for it.
HardwareEncoder probe_hardware_encoder();
// The probe's answer without waiting: none until it has run.
HardwareEncoder hardware_encoder_now();
// The preferred encoder named in an encoder listing (case ignored).
HardwareEncoder hardware_encoder_in_listing(std::string_view listing);
// The probe's work with one FFmpeg, without the cell: the listed encoder that a short
// test encode confirms.
HardwareEncoder probe_hardware_encoder_with(const std::filesystem::path& program);
// Tests only: the cell as if the probe had answered this.
void set_hardware_encoder_for_tests(HardwareEncoder encoder);

// `variable_rate`: the input's frames come at their own times, not one a tick, so
// the rate control follows their times (libx264 without force-cfr).
FfmpegArgs build_video_encoder_args(const VideoExportPlan& plan, bool dashcam_preset, bool variable_rate = false);
FfmpegArgs build_audio_encoder_args(const VideoExportPlan& plan);
// Added to a dashcam's live encode of frames of `size` (`video_args` from
// build_video_encoder_args): x264 without look-ahead or B-frames and with four frame
// threads per 1080p of picture, where by default it holds dozens of whole frames at
// once; other encoders as they are.
FfmpegArgs dashcam_encoder_memory_args(const FfmpegArgs& video_args, FrameSize size);
FfmpegArgs build_x264_cbr_args(std::uint32_t video_bitrate_kbps, bool variable_rate = false);
void extend_ffmpeg_args(FfmpegArgs& list, FfmpegArgs further);

// The final encode of a dashcam clip from its video and optional PCM input.
FfmpegArgs mux_dashcam_clip(const VideoExportPlan& plan, const std::string& video_input,
                            const std::optional<std::string>& pcm_input, const std::string& output,
                            double tail_seconds, bool dashcam_preset);
// The shortest decimal text that reads back to the same number ("30", "12.5").
std::string shortest_decimal(double value);

}  // namespace pixtrove
