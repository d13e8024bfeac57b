#pragma once
// The encoder decisions of one recording, made once from its settings section,
// and the output size of a recording from the display and the resolution preset.
#include <cstdint>
#include <string>

#include "model/app_settings.h"

namespace pixtrove {

struct VideoExportPlan {
  std::uint32_t videoBitrateKbps = 8000;
  std::uint32_t fps = 30;
  std::uint32_t sampleRateHz = 48000;
  std::uint32_t bitrateKbps = 128;  // audio
  std::string container = "mp4";
  std::string videoCodec = "h264";
  std::string inputMode = "both";
  std::string codec = "aac";  // audio
  bool include = true;

  static VideoExportPlan from_settings(const VideoSettings& section);
  bool operator==(const VideoExportPlan&) const = default;
};

std::string normalize_video_codec(const std::string& container, const std::string& codec);
std::string normalize_audio(const std::string& container, const std::string& codec);

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};
// The source fitted into the preset's box (never enlarged), each side at least 2
// and even.
FrameSize recording_output_size(std::uint32_t source_width, std::uint32_t source_height, const std::string& preset);

// The clip length in seconds from a section's amount and unit (at least 1).
std::uint64_t clip_length_seconds(const VideoSettings& section);

}  // namespace pixtrove
