/*
 * Looks for an ffmpeg file beside the running executable and keeps one path in a process-wide
 * slot. Finding does not store: the caller passes the path on, and the first one stored stays.
 */
#include "services/ffmpeg_locator.h"

#include <mutex>
#include <system_error>

#include "platform/executable.h"

namespace pixtrove {
namespace {

std::once_flag g_sidecar_once;
std::optional<std::filesystem::path> g_sidecar;
std::mutex g_sidecar_mutex;
std::once_flag g_probe_once;

}  // namespace

std::optional<std::filesystem::path> find_ffmpeg_sidecar() {
  const auto exe = platform::current_executable();
  if (!exe) return std::nullopt;
  const auto candidate = exe->parent_path() / "ffmpeg";
  std::error_code ec;
  // The error_code form reports an unreadable path as false instead of throwing.
  if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  return std::nullopt;
}

void store_ffmpeg_sidecar(const std::filesystem::path& path) {
  std::call_once(g_sidecar_once, [&] {
    // Readers do not pass through the once flag, so the mutex is what keeps them from seeing a
    // half-written path.
    std::lock_guard lock(g_sidecar_mutex);
    g_sidecar = path;
  });
}

std::optional<std::filesystem::path> stored_ffmpeg_sidecar() {
  std::lock_guard lock(g_sidecar_mutex);
  return g_sidecar;
}

void probe_hardware_encoder() {
  // The probe itself comes with the recording code; software encoding needs none.
  std::call_once(g_probe_once, [] {});
}

}  // namespace pixtrove
