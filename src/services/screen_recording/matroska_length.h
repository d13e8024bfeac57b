#pragma once
// How long the picture of a Matroska file plays, read from its block times alone:
// a file whose writer was killed has no duration or index, and reading a few
// headers is far cheaper than starting FFmpeg to probe it.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace pixtrove {

// The end of the last whole block of the first video track (its time plus
// `frame_seconds`), in seconds; nothing when no whole video block is found.
// Blocks cut off by the file's end do not count; a malformed element ends the walk.
std::optional<double> matroska_video_seconds(const std::filesystem::path& file, double frame_seconds);

}  // namespace pixtrove
