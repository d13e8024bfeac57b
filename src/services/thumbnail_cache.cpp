#include "services/thumbnail_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <mutex>

#include "core/private_file.h"
#include "services/text_file.h"

namespace pixtrove {
namespace {

std::mutex save_lock;
std::atomic<std::uint64_t> next_save_generation{1};
std::uint64_t written_generation = 0;  // guarded by save_lock

// Missing folders are made private to the user, like the data directory itself.
void create_private_parents(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  if (std::filesystem::exists(dir, ec)) return;
  create_private_parents(dir.parent_path());
  ::mkdir(dir.c_str(), 0700);
}

}  // namespace

std::string load_thumbnail_cache(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  return text ? std::move(*text) : std::string("{}");
}

Status save_thumbnail_cache(const std::filesystem::path& path, std::string_view content) {
  const std::uint64_t generation = next_save_generation.fetch_add(1);
  create_private_parents(path.parent_path());
  std::lock_guard lock(save_lock);
  if (generation < written_generation) return Status::success();  // a newer snapshot is already on disk
  // A cache the user made read-only stays as it is, as an in-place write would leave it.
  if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0) {
    return AppError::other(std::strerror(errno));
  }
  Status written = write_private_file_atomically(path, content);
  if (!written) return AppError::other(written.error().detail());  // the system's text alone
  written_generation = generation;
  return Status::success();
}

}  // namespace pixtrove
