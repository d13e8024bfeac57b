/*
 * Turns the cleanup settings into deletions in two folders of the data directory. The configured
 * count is clamped once and serves both folders, each behind its own switch. A pruning pass lists
 * the folder, keeps the names its predicate accepts, sorts them by modification time and unlinks
 * those past the limit. Listing, stat and unlink share one directory descriptor, so renaming the
 * folder midway cannot redirect a deletion.
 */
#include "services/backup/backup_retention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/data_dir.h"
#include "core/run_log_file.h"
#include "core/text.h"
#include "state/app_state.h"

namespace pixtrove {
namespace fs = std::filesystem;

// A configured 0 becomes 1, so at least one place remains; 900 becomes 500.
std::uint32_t retention_keep_count(std::uint32_t configured) { return std::clamp<std::uint32_t>(configured, 1, 500); }

bool counts_as_backup_copy(std::string_view name) {
  if (!name.starts_with("pixtrove-backup-")) return false;
  const std::string_view rest = name.substr(16);
  return (rest.size() >= 5 && rest.ends_with(".json")) || (rest.size() >= 4 && rest.ends_with(".zip"));
}

bool counts_as_log_file(std::string_view name) { return ascii_lower(name).ends_with(".log"); }

void prune_folder(const fs::path& folder, bool (*counts)(std::string_view), std::uint32_t keep,
                  std::string_view always_keep) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // On success the stream owns fd and closedir closes it; only the failure branch closes it
  // directly.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  struct Candidate {
    std::string name;
    struct timespec written;
  };
  std::vector<Candidate> files;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!counts(name)) continue;
    if (!always_keep.empty() && name == always_keep) {
      // With keep 3 and five other logs, the reserved name leaves two places, so three logs go.
      if (keep > 0) --keep;
      continue;
    }
    struct stat st {};
    // A symbolic link is judged by its own time, and unlinkat later removes the link, not its
    // target.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    files.push_back({name, st.st_mtim});
  }
  // Newest first; equal times keep the listing's order.
  std::stable_sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) {
    if (a.written.tv_sec != b.written.tv_sec) return a.written.tv_sec > b.written.tv_sec;
    return a.written.tv_nsec > b.written.tv_nsec;
  });
  for (std::size_t i = keep; i < files.size(); ++i) (void)::unlinkat(fd, files[i].name.c_str(), 0);
  ::closedir(dir);
}

void prune_backups_and_logs() {
  const auto general = app_state().current_settings.read([](const AppSettings& s) {
    return std::tuple(s.general.backupAutoCleanup, s.general.logAutoCleanup, s.general.backupRetentionFileCount);
  });
  const auto [backups, logs, count] = general;
  const std::uint32_t keep = retention_keep_count(count);
  if (backups) {
    if (auto dir = resolve_data_dir()) prune_folder(*dir / "backups", counts_as_backup_copy, keep);
  }
  if (logs) {
    if (auto dir = resolve_data_dir()) {
      const fs::path folder = *dir / "logs";
      // A clock set ahead once leaves logs dated after this run's: it stays all the same.
      const auto running = log::run_log_file();
      // Stays empty when the run's log lies in another folder, so no place is reserved.
      const std::string own = running && running->parent_path() == folder ? running->filename().string() : "";
      prune_folder(folder, counts_as_log_file, keep, own);
    }
  }
}

}  // namespace pixtrove
