/*
 * Decides which FFmpeg executable is used, runs it as a child process and reads its error output.
 * find_ffmpeg gathers the candidate places anew at each call and takes the first executable file
 * among them; run_ffmpeg_output starts a given program and waits for it; run_ffmpeg joins the two.
 * An error Result means that FFmpeg was not found or could not be started: a run that ends badly
 * still returns a value, so callers must look at success or exit. The shared state is the sidecar
 * slot, filled at most once and guarded by a mutex.
 */
#include "services/encoding/ffmpeg_locator.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "core/utf8.h"
#include "platform/executable.h"

namespace pixtrove {
namespace fs = std::filesystem;

namespace {

std::once_flag g_sidecar_once;
std::optional<fs::path> g_sidecar;
std::mutex g_sidecar_mutex;

// Sidecar names: the target-named build first, as the installer places it.
constexpr const char* kSidecarNames[] = {"ffmpeg-x86_64-unknown-linux-gnu", "ffmpeg"};

// access alone would accept a folder, where X_OK means that it may be entered. With the error code
// given, a missing path yields false and not an exception.
bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Copied, because a later change of the environment may invalidate getenv's pointer. An empty
// variable stays distinct from an unset one.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> sidecar_in(const fs::path& dir) {
  for (const char* name : kSidecarNames) {
    if (is_executable_file(dir / name)) return dir / name;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_ffmpeg_sidecar() {
  const auto exe = platform::current_executable();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return sidecar_in(exe->parent_path());
}

void store_ffmpeg_sidecar(const fs::path& path) {
  // The once flag makes the first path win; the mutex is still needed, because
  // stored_ffmpeg_sidecar reads the slot without passing through the flag.
  std::call_once(g_sidecar_once, [&] {
    std::lock_guard lock(g_sidecar_mutex);
    g_sidecar = path;
  });
}

std::optional<fs::path> stored_ffmpeg_sidecar() {
  std::lock_guard lock(g_sidecar_mutex);
  return g_sidecar;
}

std::string ffmpeg_not_found_text() {
  return "FFmpeg not found. Install FFmpeg (for example your distribution's ffmpeg package) or set FFMPEG_DIR "
         "to the folder that holds the ffmpeg program.";
}

FfmpegPlaces ffmpeg_places_now() {
  FfmpegPlaces places;
  places.stored = stored_ffmpeg_sidecar();
  if (auto exe = platform::current_executable(); exe && exe->has_parent_path()) places.executable_dir = exe->parent_path();
  places.ffmpeg_dir = env("FFMPEG_DIR");
  places.path = env("PATH");
  return places;
}

Result<fs::path> find_ffmpeg_in(const FfmpegPlaces& places) {
  // The stored path is tested again: if the file has gone since it was stored, the search moves on
  // to the other places.
  if (places.stored && is_executable_file(*places.stored)) return *places.stored;
  if (places.executable_dir) {
    if (auto found = sidecar_in(*places.executable_dir)) return *found;
  }
  if (places.ffmpeg_dir) {
    const std::string_view dir = trim_unicode_white_space(*places.ffmpeg_dir);
    if (!dir.empty()) {
      // For /opt/ff this tries /opt/ff/bin/ffmpeg, then /opt/ff/ffmpeg. A folder with neither does
      // not end the search; PATH comes next.
      for (const fs::path& candidate : {fs::path(dir) / "bin" / "ffmpeg", fs::path(dir) / "ffmpeg"}) {
        if (is_executable_file(candidate)) return candidate;
      }
    }
  }
  if (places.path) {
    std::string_view rest = *places.path;
    // In /usr/bin::tools:/opt/x the empty entry and tools are passed over, leaving /usr/bin/ffmpeg
    // and /opt/x/ffmpeg to try. The last entry has no colon after it, so the loop may end only
    // after examining it.
    while (true) {
      const std::size_t colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      // A relative entry would make the working folder decide which program runs.
      if (!entry.empty() && entry.front() == '/') {
        const fs::path candidate = fs::path(entry) / "ffmpeg";
        if (is_executable_file(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return AppError::other(ffmpeg_not_found_text());
}

Result<fs::path> find_ffmpeg() { return find_ffmpeg_in(ffmpeg_places_now()); }

Result<FfmpegOutput> run_ffmpeg_output(const fs::path& program, const FfmpegArgs& args,
                                       std::optional<std::chrono::milliseconds> limit, bool with_standard_output) {
  platform::ChildOptions options;
  options.stdout_to_error = with_standard_output;
  auto child = platform::ChildProcess::spawn(program, args, options);
  if (!child) return AppError::other("Failed to run ffmpeg: " + child.error().detail());
  FfmpegOutput out;
  // The wait comes first, so the error output is read once the child has ended. killed can become
  // true only when a limit was given.
  out.exit = limit ? (*child)->wait_or_kill(*limit, &out.killed) : (*child)->wait();
  out.error_bytes = (*child)->error_output();
  return out;
}

Result<FfmpegRun> run_ffmpeg(const FfmpegArgs& args) {
  auto program = find_ffmpeg();
  if (!program) return program.error();
  auto out = run_ffmpeg_output(*program, args);
  if (!out) return out.error();
  FfmpegRun run;
  std::string text = utf8_lossy(out->error_bytes);
  if (!trim_unicode_white_space(text).empty()) run.text = std::move(text);
  run.success = out->exit.success();
  return run;
}

std::string ffmpeg_error_text(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (!trimmed.empty()) return std::string(trimmed);
  return "FFmpeg exited abnormally (no error output; possible crash)";
}

namespace {

std::optional<double> parse_number(std::string_view piece) {
  double value = 0;
  const auto* end = piece.data() + piece.size();
  auto [ptr, ec] = std::from_chars(piece.data(), end, value);
  // The whole piece must be a number: trailing characters, as in 12x, give nothing rather than 12.
  if (ec != std::errc() || ptr != end || piece.empty()) return std::nullopt;
  return value;
}

}  // namespace

// "  Duration: 01:02:03.50, start: ..." gives 3600 + 120 + 3.5 = 3723.5. The first line with the
// prefix decides: N/A there has no colon and returns nothing, without a look at later lines.
std::optional<double> parse_ffmpeg_duration(std::string_view output) {
  static constexpr std::string_view kPrefix = "  Duration:";
  while (!output.empty()) {
    const std::size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kPrefix)) {
      std::string_view rest = trim_unicode_white_space(line.substr(kPrefix.size()));
      rest = trim_unicode_white_space(rest.substr(0, rest.find(',')));
      double parts[3];
      for (int i = 0; i < 3; ++i) {
        const std::size_t colon = rest.find(':');
        if (colon == std::string_view::npos && i < 2) return std::nullopt;
        auto value = parse_number(rest.substr(0, colon));
        if (!value) return std::nullopt;
        parts[i] = *value;
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      }
      return parts[0] * 3600 + parts[1] * 60 + parts[2];
    }
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

std::optional<double> probe_media_duration(const fs::path& media) {
  auto program = find_ffmpeg();
  if (!program) return std::nullopt;
  // Given an input and no output, FFmpeg prints the file's details and exits with an error, so the
  // exit status says nothing here and is not checked.
  auto out = run_ffmpeg_output(*program, {"-hide_banner", "-nostdin", "-i", media.string()}, kFfmpegProbeLimit);
  if (!out || out->killed) return std::nullopt;
  return parse_ffmpeg_duration(utf8_lossy(out->error_bytes));
}

}  // namespace pixtrove
