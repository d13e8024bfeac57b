/*
 * Turns a settings section into the fixed choices of one recording, and computes the output frame
 * size and clip length. The plan's codecs pass through the two normalizers together with the
 * section's container, so a pair they replace never reaches the plan. The functions keep no state
 * and report no errors: numbers out of range are clamped or replaced by a default, while unknown
 * codec, container or preset names pass without a change.
 */
#include "services/encoding/recording_plan.h"

#include <algorithm>
#include <cmath>

namespace pixtrove {

std::string normalize_video_codec(const std::string& container, const std::string& codec) {
  if ((container == "mp4" || container == "mov") && (codec == "vp9" || codec == "vp8")) return "h264";
  if (container == "webm" && codec == "h264") return "vp9";
  return codec;
}

std::string normalize_audio(const std::string& container, const std::string& codec) {
  if ((container == "mp4" || container == "mov") && (codec == "opus" || codec == "pcm")) return "aac";
  // WebM takes no AAC: its sound is always Opus.
  if (container == "webm" && (codec == "pcm" || codec == "aac")) return "opus";
  return codec;
}

VideoExportPlan VideoExportPlan::from_settings(const VideoSettings& section) {
  VideoExportPlan plan;
  plan.videoBitrateKbps = std::clamp<std::uint32_t>(section.recordVideoBitrateKbps, 500, 100000);
  // The settings reader keeps the rate to 24, 30 or 60; a record made otherwise
  // gets the default.
  const std::uint32_t fps = section.recordVideoFps;
  plan.fps = fps == 24 || fps == 60 ? fps : 30;
  plan.sampleRateHz = section.audio.sampleRateHz == 44100 ? 44100 : 48000;
  plan.bitrateKbps = std::clamp<std::uint32_t>(section.audio.bitrateKbps, 32, 512);
  plan.container = section.recordVideoContainer;
  plan.videoCodec = normalize_video_codec(section.recordVideoContainer, section.recordVideoCodec);
  plan.inputMode = section.audio.inputMode;
  plan.codec = normalize_audio(section.recordVideoContainer, section.audio.codec);
  plan.include = section.audio.include;
  return plan;
}

namespace {

struct Box {
  const char* preset;
  std::uint32_t width, height;
};
constexpr Box kBoxes[] = {{"2160p", 3840, 2160}, {"1440p", 2560, 1440}, {"1080p", 1920, 1080}, {"720p", 1280, 720}};

std::uint32_t to_side(double value) {
  // The negated test also catches NaN, for which every comparison is false; the upper check keeps
  // the cast within 32 bits.
  const double rounded = std::round(value);
  if (!(rounded > 0)) return 0;
  if (rounded >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(rounded);
}

}  // namespace

FrameSize recording_output_size(std::uint32_t w, std::uint32_t h, const std::string& preset) {
  FrameSize size{w, h};
  const auto box = std::find_if(std::begin(kBoxes), std::end(kBoxes), [&](const Box& b) { return preset == b.preset; });
  if (box != std::end(kBoxes) && !(w <= box->width && h <= box->height)) {
    // A zero side counts as 1 to avoid dividing by zero. The smaller ratio wins, so both sides
    // fit: 3440x1440 at 1080p scales by 1920/3440, about 0.558, giving 1920x804.
    const double sw = w == 0 ? 1.0 : w;
    const double sh = h == 0 ? 1.0 : h;
    const double scale = std::min({box->width / sw, box->height / sh, 1.0});
    size = {to_side(sw * scale), to_side(sh * scale)};
  }
  // Clearing the lowest bit rounds an odd side down, 1367 to 1366; sides of 0 or 1 are raised to
  // 2.
  for (std::uint32_t* side : {&size.width, &size.height}) {
    if (*side < 3) *side = 2;
    *side &= ~1u;
  }
  return size;
}

std::uint64_t clip_length_seconds(const VideoSettings& section) {
  std::uint64_t factor = 1;
  if (section.recordClipDurationUnit == "minutes") factor = 60;
  if (section.recordClipDurationUnit == "hours") factor = 3600;
  // Any other unit counts as seconds. Widening first keeps the product in 64 bits: 2 hours give
  // 7200.
  const std::uint64_t seconds = std::uint64_t{section.recordClipDurationAmount} * factor;
  return seconds == 0 ? 1 : seconds;
}

}  // namespace pixtrove
