#pragma once
// Where start-up finds FFmpeg and the one-time hardware-encoder probe. The video
// subsystem owns the lookup order and the probe; start-up only forces them.
#include <filesystem>
#include <optional>

namespace pixtrove {

// An ffmpeg executable installed beside our own executable, if any.
std::optional<std::filesystem::path> find_ffmpeg_sidecar();
// The once-only slot for the path found at start-up; a second store is ignored.
void store_ffmpeg_sidecar(const std::filesystem::path& path);
std::optional<std::filesystem::path> stored_ffmpeg_sidecar();
// Runs the probe once per process; later calls return at once.
void probe_hardware_encoder();

}  // namespace pixtrove
