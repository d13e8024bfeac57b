/*
 * Turns an export plan into FFmpeg argument lists and finds out which hardware H.264 encoder works
 * on this machine. The probe stores its answer in one atomic cell, and build_video_encoder_args
 * reads that cell without waiting, so a plan built before the probe ends gets a software encoder.
 * The choice runs in a fixed order: VP8 or VP9 in webm or mkv, then hardware, then VP9 for other
 * webm plans, then libx264. mux_dashcam_clip joins these lists into a whole command, where the
 * position of each option decides which input or output it applies to.
 */
#include "services/encoding/video_encoder_args.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>

#include "core/logging.h"
#include "core/utf8.h"

namespace pixtrove {
namespace {

constexpr const char* kTarget = "pixtrove::video";

std::once_flag g_probe_once;
std::atomic<HardwareEncoder> g_encoder{HardwareEncoder::None};

std::string kbps(std::uint64_t value) { return std::to_string(value) + "k"; }
// Keeps the rate within 500 to 100000 kbit/s: 200 gives "500k" and 6000 gives "6000k".
std::string video_k(std::uint32_t kbps_value) { return kbps(std::clamp<std::uint32_t>(kbps_value, 500, 100000)); }
// The buffer holds two seconds at the clamped rate, as its bounds are twice those of video_k: 6000
// gives "12000k". Widening to 64 bits before doubling keeps a huge rate from wrapping round to a
// small one.
std::string video_b(std::uint32_t kbps_value) {
  return kbps(std::clamp<std::uint64_t>(std::uint64_t{kbps_value} * 2, 1000, 200000));
}

// Any codec other than "vp8" is encoded as VP9 here. A higher -cpu-used trades quality for speed,
// so the dashcam gets the larger number in each case.
FfmpegArgs vpx_args(const VideoExportPlan& plan, bool dashcam) {
  const std::string k = video_k(plan.videoBitrateKbps);
  if (plan.videoCodec == "vp8") {
    if (plan.container == "webm") {
      return {"-c:v", "libvpx", "-b:v", k, "-auto-alt-ref", "0", "-quality", "good", "-cpu-used", dashcam ? "8" : "4"};
    }
    return {"-c:v", "libvpx", "-b:v", k, "-auto-alt-ref", "0", "-cpu-used", dashcam ? "8" : "5"};
  }
  return {"-c:v", "libvpx-vp9", "-b:v", k, "-row-mt", "1", "-cpu-used", dashcam ? "5" : "2"};
}

// VA-API takes its frames in GPU memory: the device, then an upload of NV12 frames.
FfmpegArgs hardware_upload_args(HardwareEncoder encoder) {
  // Both the real encode and the probe's test encode use this list, so the test goes through the
  // same device and upload as a recording.
  if (encoder != HardwareEncoder::Amf) return {};
  return {"-vaapi_device", kVaapiRenderNode, "-vf", "format=nv12,hwupload"};
}

FfmpegArgs vaapi_args(const VideoExportPlan& plan) {
  const std::string k = video_k(plan.videoBitrateKbps);
  FfmpegArgs args = hardware_upload_args(HardwareEncoder::Amf);
  extend_ffmpeg_args(args, {"-c:v", "h264_vaapi", "-rc_mode", "CBR", "-b:v", k, "-maxrate", k, "-bufsize",
                            video_b(plan.videoBitrateKbps)});
  return args;
}

// The encoder must not be None, whose name is empty and would leave -c:v without a value;
// build_video_encoder_args checks this before calling.
FfmpegArgs hardware_args(const VideoExportPlan& plan, HardwareEncoder encoder, bool dashcam) {
  const std::string name(hardware_encoder_name(encoder));
  const std::string k = video_k(plan.videoBitrateKbps);
  FfmpegArgs args;
  // No -pix_fmt on this road: the upload filter already fixes the format to NV12, and the encoder
  // receives GPU surfaces.
  if (encoder == HardwareEncoder::Amf) {
    args = vaapi_args(plan);
  } else {
    args = {"-c:v", name, "-pix_fmt", "yuv420p", "-rc", "cbr", "-b:v", k, "-maxrate", k, "-bufsize",
            video_b(plan.videoBitrateKbps)};
  }
  switch (encoder) {
    case HardwareEncoder::Nvenc:
      extend_ffmpeg_args(args, dashcam ? FfmpegArgs{"-preset", "p5"}
                                       : FfmpegArgs{"-preset", "p4", "-tune", "ll", "-profile:v", "high"});
      break;
    case HardwareEncoder::Qsv:
      extend_ffmpeg_args(args, dashcam ? FfmpegArgs{"-preset", "veryfast"}
                                       : FfmpegArgs{"-preset", "fast", "-profile:v", "high"});
      break;
    case HardwareEncoder::Amf:  // AMF's quality and usage names have no VA-API counterpart
    case HardwareEncoder::None: break;
  }
  if (plan.container == "mp4" || plan.container == "mov") extend_ffmpeg_args(args, {"-tag:v", "avc1"});
  // Moves the index to the front of the finished file, so playback can begin before the whole file
  // has been read.
  if (plan.container == "mp4") extend_ffmpeg_args(args, {"-movflags", "+faststart"});
  log::info(kTarget, "video encode: using hardware encoder {}", name);
  return args;
}

// A short encode of a synthetic picture: the listing names what the build holds,
// not what the machine can run.
bool encoder_runs(const std::filesystem::path& program, HardwareEncoder encoder) {
  // Three small black frames go to the null muxer, so nothing is written to disk. A run that fails
  // to start, is killed at the limit or exits with an error counts as not usable.
  FfmpegArgs args{"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                  "color=c=black:s=256x256:r=30", "-frames:v", "3"};
  extend_ffmpeg_args(args, hardware_upload_args(encoder));
  extend_ffmpeg_args(args, {"-c:v", std::string(hardware_encoder_name(encoder)), "-f", "null", "-"});
  auto out = run_ffmpeg_output(program, args, kFfmpegProbeLimit);
  return out && !out->killed && out->exit.success();
}

}  // namespace

std::string_view hardware_encoder_name(HardwareEncoder encoder) {
  switch (encoder) {
    case HardwareEncoder::Nvenc: return "h264_nvenc";
    case HardwareEncoder::Amf: return "h264_vaapi";  // h264_amf exists only on Windows
    case HardwareEncoder::Qsv: return "h264_qsv";
    case HardwareEncoder::None: break;
  }
  return "";
}

// The order of the loop is the order of preference, not the order in the listing: text naming both
// h264_qsv and h264_vaapi gives Amf.
HardwareEncoder hardware_encoder_in_listing(std::string_view listing) {
  std::string lower(listing);
  // Folds ASCII letters by hand, so the result does not depend on the locale.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  for (HardwareEncoder e : {HardwareEncoder::Nvenc, HardwareEncoder::Amf, HardwareEncoder::Qsv}) {
    if (lower.find(hardware_encoder_name(e)) != std::string::npos) return e;
  }
  return HardwareEncoder::None;
}

HardwareEncoder probe_hardware_encoder_with(const std::filesystem::path& program) {
  // The listing goes to standard output.
  auto out = run_ffmpeg_output(program, {"-hide_banner", "-encoders"}, kFfmpegProbeLimit, true);
  if (!out || out->killed || !out->exit.success()) return HardwareEncoder::None;
  const HardwareEncoder found = hardware_encoder_in_listing(utf8_lossy(out->error_bytes));
  if (found == HardwareEncoder::None) return found;
  // The test encode is run for the preferred listed encoder alone; if it fails, the answer is None
  // and software encoding is used.
  if (!encoder_runs(program, found)) {
    log::info(kTarget, "hardware encoder {} listed but not usable here", hardware_encoder_name(found));
    return HardwareEncoder::None;
  }
  return found;
}

HardwareEncoder probe_hardware_encoder() {
  // When no FFmpeg is found the cell stays at None, and the search is not repeated in this
  // process.
  std::call_once(g_probe_once, [] {
    if (auto program = find_ffmpeg()) g_encoder.store(probe_hardware_encoder_with(*program));
  });
  return g_encoder.load();
}

HardwareEncoder hardware_encoder_now() { return g_encoder.load(); }

void set_hardware_encoder_for_tests(HardwareEncoder encoder) { g_encoder.store(encoder); }

void extend_ffmpeg_args(FfmpegArgs& list, FfmpegArgs further) {
  list.reserve(list.size() + further.size());
  for (auto& a : further) list.push_back(std::move(a));
}

// Equal minimum, target and maximum rates hold the stream at one bitrate, and nal-hrd=cbr makes
// x264 pad it where the picture needs less. force-cfr is left out for variable-rate input because
// it makes x264 ignore the frames' timestamps in rate control.
FfmpegArgs build_x264_cbr_args(std::uint32_t kbps_value, bool variable_rate) {
  const std::string k = video_k(kbps_value);
  return {"-b:v", k, "-minrate", k, "-maxrate", k, "-bufsize", video_b(kbps_value), "-x264-params",
          variable_rate ? "nal-hrd=cbr" : "nal-hrd=cbr:force-cfr=1"};
}

FfmpegArgs build_video_encoder_args(const VideoExportPlan& plan, bool dashcam, bool variable_rate) {
  const bool vpx_container = plan.container == "webm" || plan.container == "mkv";
  // Tested before the hardware encoder because the hardware encoders here produce H.264, which
  // would override a plan that asks for VP8 or VP9.
  if (vpx_container && (plan.videoCodec == "vp9" || plan.videoCodec == "vp8")) return vpx_args(plan, dashcam);
  if (const HardwareEncoder e = hardware_encoder_now(); e != HardwareEncoder::None) {
    return hardware_args(plan, e, dashcam);
  }
  if (plan.container == "webm") {
    // The plan is const and belongs to the caller, so the codec is changed in a copy.
    VideoExportPlan vp9 = plan;
    vp9.videoCodec = "vp9";
    return vpx_args(vp9, dashcam);
  }
  const std::string preset = dashcam ? "veryfast" : "fast";
  FfmpegArgs args;
  if (plan.container == "mkv") {
    args = {"-c:v", "libx264", "-preset", preset, "-pix_fmt", "yuv420p"};
    extend_ffmpeg_args(args, build_x264_cbr_args(plan.videoBitrateKbps, variable_rate));
    return args;
  }
  args = {"-c:v", "libx264", "-profile:v", "high", "-level", "4.2", "-preset", preset, "-pix_fmt", "yuv420p",
          "-tag:v", "avc1"};
  extend_ffmpeg_args(args, build_x264_cbr_args(plan.videoBitrateKbps, variable_rate));
  if (plan.container == "mp4") extend_ffmpeg_args(args, {"-movflags", "+faststart"});
  return args;
}

FfmpegArgs dashcam_encoder_memory_args(const FfmpegArgs& video_args, FrameSize size) {
  // The options below are x264's own, so a list with another encoder gets nothing added.
  if (std::find(video_args.begin(), video_args.end(), "libx264") == video_args.end()) return {};
  // Frame threads, not the slices of the low-latency tuning: on a busy machine slice
  // threads wait for each other on every frame and the encode falls behind. Each
  // frame thread holds frames of its own (at 1080p ~19 MiB, ~6 MiB with the
  // whole-pixel search below); two per 1080p still encode ~100 frames/s of noisy
  // 1080p on a busy four-core share of this kind of machine (one: ~70) for the same
  // CPU time.
  constexpr std::uint64_t kFullHd = 1920 * 1080;
  const std::uint64_t pixels = std::uint64_t{size.width} * size.height;
  // The pixel count is rounded up to whole 1080p units, with two threads for each: 1920x1080 gives
  // 2, 3840x2160 is exactly four units and gives 8. The clamp keeps at least 2 for an empty size
  // and at most 8 for larger pictures.
  const std::uint64_t threads = std::clamp<std::uint64_t>(2 * ((pixels + kFullHd - 1) / kFullHd), 2, 8);
  // Whole-pixel motion search: x264 then keeps no half-pixel planes beside each
  // reference frame (~21 MiB less at 1080p, a third less CPU; 0.3 dB PSNR at the
  // dashcam's rate on moving test content).
  return {"-tune", "zerolatency", "-threads", std::to_string(threads), "-x264opts", "sliced-threads=0:subme=0"};
}

FfmpegArgs build_audio_encoder_args(const VideoExportPlan& plan) {
  if (!plan.include) return {"-an"};
  const std::string a = kbps(std::clamp<std::uint32_t>(plan.bitrateKbps, 32, 512));
  const std::string r = std::to_string(plan.sampleRateHz);
  // A codec is honoured only in a container listed for it here; other pairs fall through to AAC,
  // so "opus" in mp4 is encoded as AAC.
  const bool opus_container = plan.container == "webm" || plan.container == "mkv";
  if (plan.codec == "opus" && opus_container) {
    // Phase inversion is turned off so that a later mix down to mono does not cancel parts of the
    // stereo sound.
    return {"-c:a", "libopus", "-apply_phase_inv", "0", "-b:a", a, "-ar", r, "-ac", "2"};
  }
  if (plan.codec == "pcm" && plan.container == "mkv") return {"-c:a", "pcm_s16le", "-ar", r, "-ac", "2"};
  return {"-c:a", "aac", "-profile:a", "aac_low", "-aac_is", "0", "-b:a", a, "-ar", r, "-ac", "2"};
}

std::string shortest_decimal(double value) {
  char buffer[64];
  // Fixed notation without a precision gives the fewest digits that read back the same, with no
  // exponent and no locale comma. A value too long for the buffer, such as 1e300, gives "0".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

FfmpegArgs mux_dashcam_clip(const VideoExportPlan& plan, const std::string& video_input,
                            const std::optional<std::string>& pcm_input, const std::string& output,
                            double tail_seconds, bool dashcam_preset) {
  // The tail becomes a negative offset from the end of the input, so it must stay above zero: 0
  // becomes "-0.001", and 12.5 becomes "-12.5".
  const double tail = std::clamp(tail_seconds, 0.001, 3600.0);
  // -sseof is an input option and applies to the -i that follows it, so it has to stand before the
  // video input and not before the PCM one.
  FfmpegArgs args{"-hide_banner", "-loglevel", "error", "-y", "-sseof", "-" + shortest_decimal(tail), "-i", video_input};
  const bool audio = pcm_input && plan.include;
  if (audio) {
    // Raw PCM has no header, so its sample format, rate and channel count must be given before its
    // -i.
    extend_ffmpeg_args(args, {"-f", "s16le", "-ar", std::to_string(plan.sampleRateHz), "-ac", "2", "-i", *pcm_input});
  }
  extend_ffmpeg_args(args, build_video_encoder_args(plan, dashcam_preset));
  if (audio) {
    // Input 0 is the video and input 1 the PCM, in the order of the -i options above. -shortest
    // ends the clip with the shorter of the two.
    extend_ffmpeg_args(args, {"-map", "0:v:0", "-map", "1:a:0", "-shortest"});
    extend_ffmpeg_args(args, build_audio_encoder_args(plan));
  } else {
    args.push_back("-an");
  }
  if (plan.container == "mp4") extend_ffmpeg_args(args, {"-movflags", "+faststart"});
  // The output goes last because FFmpeg applies output options to the file name that follows them.
  args.push_back(output);
  return args;
}

}  // namespace pixtrove
