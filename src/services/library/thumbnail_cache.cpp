#include "services/library/thumbnail_cache.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/bounded_file.h"
#include "core/data_dir.h"
#include "core/text_file.h"
#include "platform/atomic_file.h"

namespace pixtrove {
namespace {

// Thumbnails of at most 500 captures as data addresses.
constexpr std::uint64_t kMaxThumbnailCacheBytes = 64 * 1024 * 1024;

std::mutex save_lock;
std::atomic<std::uint64_t> next_save_generation{1};
std::uint64_t written_generation = 0;  // guarded by save_lock

}  // namespace

std::string load_thumbnail_cache(const std::filesystem::path& path) {
  // A FIFO or device in the cache's place must not hold a pool thread, and the page
  // must not read some other file through a link put in its place.
  auto text = read_bounded_regular_file(path, {.max_bytes = kMaxThumbnailCacheBytes, .no_follow = true});
  if (!text || !is_valid_utf8(*text)) return "{}";
  return std::move(*text);
}

Status save_thumbnail_cache(const std::filesystem::path& path, std::string_view content) {
  // The reader would take a larger cache for none: never write one.
  if (content.size() > kMaxThumbnailCacheBytes) {
    return AppError::other("the thumbnail cache would be larger than the app loads again");
  }
  const std::uint64_t generation = next_save_generation.fetch_add(1);
  // Missing folders are made private to the user, like the data directory itself; a
  // failure shows in the write below.
  (void)ensure_private_dir(path.parent_path());
  std::lock_guard lock(save_lock);
  if (generation < written_generation) return Status::success();  // a newer snapshot is already on disk
  // A cache the user made read-only stays as it is, as an in-place write would leave it.
  Status written = platform::write_file_atomically(path, content, platform::IfExists::ReplaceUnlessReadOnly);
  if (!written) return AppError::other(written.error().detail());  // the system's text alone
  written_generation = generation;
  return Status::success();
}

}  // namespace pixtrove
