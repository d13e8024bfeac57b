#pragma once
// Finding the FFmpeg executable and running it: the lookup order, the two run
// helpers (error output drained while the child runs), the text reported for a
// failed run, and the "  Duration:" probe of a media file.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/child_process.h"

namespace pixtrove {

using FfmpegArgs = std::vector<std::string>;

// Probing runs (encoder list, durations) are killed after this long.
inline constexpr std::chrono::milliseconds kFfmpegProbeLimit{10'000};

// An ffmpeg executable installed beside our own executable, if any.
std::optional<std::filesystem::path> find_ffmpeg_sidecar();
// The once-only slot for the path found at start-up; a second store is ignored.
void store_ffmpeg_sidecar(const std::filesystem::path& path);
std::optional<std::filesystem::path> stored_ffmpeg_sidecar();

// Where the lookup looks, so tests can give their own places.
struct FfmpegPlaces {
  std::optional<std::filesystem::path> stored;
  std::optional<std::filesystem::path> executable_dir;
  std::optional<std::string> ffmpeg_dir;  // FFMPEG_DIR
  std::optional<std::string> path;        // PATH
};
FfmpegPlaces ffmpeg_places_now();
// The first regular file we may execute: stored, beside us, FFMPEG_DIR, PATH
// (empty and relative entries skipped); else the not-found error.
Result<std::filesystem::path> find_ffmpeg_in(const FfmpegPlaces& places);
Result<std::filesystem::path> find_ffmpeg();
// "FFmpeg not found. ..." with the two ways to provide it.
std::string ffmpeg_not_found_text();

struct FfmpegRun {
  std::string text;  // the decoded error output, empty when only white space
  bool success = false;
};
struct FfmpegOutput {
  platform::ChildExit exit;
  std::string error_bytes;
  bool killed = false;  // the time limit ran out
};
// Looks FFmpeg up and runs it to its end.
Result<FfmpegRun> run_ffmpeg(const FfmpegArgs& args);
// Runs the given executable; with a limit, kills it once that has passed.
Result<FfmpegOutput> run_ffmpeg_output(const std::filesystem::path& program, const FfmpegArgs& args,
                                       std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                       bool with_standard_output = false);
// The run's text trimmed, or the fixed text for a run that said nothing.
std::string ffmpeg_error_text(std::string_view text);
// The time of the first line starting "  Duration:", in seconds.
std::optional<double> parse_ffmpeg_duration(std::string_view error_output);
std::optional<double> probe_media_duration(const std::filesystem::path& media);

}  // namespace pixtrove
