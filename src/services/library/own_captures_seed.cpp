#include "services/library/own_captures_seed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <map>
#include <utility>

#include "services/capture/capture_content.h"
#include "services/capture/mime_type.h"
#include "services/library/capture_deletion.h"
#include "services/library/capture_history_store.h"

namespace pixtrove {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

bool read_number(std::string_view text, std::size_t at, std::size_t digits, int& out) {
  if (at + digits > text.size()) return false;
  const char* first = text.data() + at;
  const auto [end, ec] = std::from_chars(first, first + digits, out);
  return ec == std::errc() && end == first + digits;
}

// The content type that a name's ending promises, in the terms of the content check
// (MOV is ISO media, WebM is Matroska).
std::optional<std::string_view> promised_content_type(const fs::path& path) {
  const std::string type = mime_type_for_path(path.string());
  if (type == "video/quicktime") return "video/mp4";
  if (type == "video/webm") return "video/x-matroska";
  for (std::string_view known : {"image/png", "image/jpeg", "image/webp", "video/mp4", "video/x-matroska"}) {
    if (type == known) return known;
  }
  return std::nullopt;
}

std::optional<fs::path> resolved(const fs::path& folder) {
  std::error_code ec;
  fs::path real = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  return real;
}

// Where the folders really lie; one that cannot be resolved is left out.
std::vector<fs::path> resolved_all(const std::vector<fs::path>& folders) {
  std::vector<fs::path> real;
  for (const auto& folder : folders) {
    if (auto r = resolved(folder)) real.push_back(std::move(*r));
  }
  return real;
}

// The file's place with every link of its folders resolved; nothing when its last
// step is a link or it is not a regular file.
std::optional<fs::path> real_place(const fs::path& file, struct stat& st) {
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto folder = resolved(file.parent_path());
  if (!folder) return std::nullopt;
  return *folder / file.filename();
}

bool content_matches_name(const fs::path& file, const struct stat& listed) {
  const auto promised = promised_content_type(file);
  if (!promised) return false;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && st.st_dev == listed.st_dev && st.st_ino == listed.st_ino;
  const auto type = same ? capture_content_type_of_fd(fd) : Result<std::string_view>(AppError::other("changed"));
  ::close(fd);
  return type && *type == *promised;
}

bool modified_by(const struct stat& st, Clock::time_point created) {
  const auto modified = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return modified <= created + kSeedModifiedSlack && modified >= created - kSeedModifiedWindow;
}

// What the history says of one file. Several entries may name it (a capture the app
// overwrote in place, or a list crafted to cover hour after hour of modification
// times): only the newest speaks for it.
struct FileHistory {
  dev_t device = 0;
  ino_t inode = 0;
  const CaptureEntry* newest = nullptr;
  Clock::time_point newest_at{};
  bool imported = false;  // the newest entry, or one as new, came with an import
  bool undated = false;   // an entry whose time cannot be read might be the newest
};

void note_entry(FileHistory& file, const CaptureEntry& entry) {
  const auto at = parse_history_time(entry.createdAt);
  if (!at) {
    file.undated = true;
    return;
  }
  const bool imported = entry.importedFromBackup.value_or(false);
  if (!file.newest || *at > file.newest_at) {
    file.newest = &entry;
    file.newest_at = *at;
    file.imported = imported;
  } else if (*at == file.newest_at) {
    file.imported = file.imported || imported;
  }
}

// The files the history names, by device and inode: two spellings of one path (a
// doubled separator, a linked folder) are one file with one newest entry.
std::vector<FileHistory> files_named_by(const CaptureHistoryStore& history) {
  std::vector<FileHistory> files;
  std::map<std::pair<dev_t, ino_t>, std::size_t> by_identity;
  for (const auto& entry : history.entries) {
    const std::string& path = entry->path;
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    const auto [at, added] = by_identity.try_emplace({st.st_dev, st.st_ino}, files.size());
    if (added) files.push_back({st.st_dev, st.st_ino});
    note_entry(files[at->second], *entry);
  }
  return files;
}

}  // namespace

std::optional<Clock::time_point> parse_history_time(std::string_view text) {
  std::tm tm{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':' || !read_number(text, 0, 4, year) || !read_number(text, 5, 2, month) ||
      !read_number(text, 8, 2, day) || !read_number(text, 11, 2, hour) || !read_number(text, 14, 2, minute) ||
      !read_number(text, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t at = 19;
  std::chrono::nanoseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    std::int64_t scale = 100000000;
    ++at;
    const std::size_t digits_start = at;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      fraction += std::chrono::nanoseconds((text[at] - '0') * scale);
      scale /= 10;
    }
    if (at == digits_start) return std::nullopt;
  }
  int offset_minutes = 0;
  const std::string_view zone = text.substr(at);
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int h = 0, m = 0;
    if (!read_number(zone, 1, 2, h) || !read_number(zone, 4, 2, m) || h > 23 || m > 59) return std::nullopt;
    offset_minutes = (zone[0] == '-' ? -1 : 1) * (h * 60 + m);
  } else {
    return std::nullopt;
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const std::time_t utc = ::timegm(&tm);
  return Clock::from_time_t(utc) - std::chrono::minutes(offset_minutes) +
         std::chrono::duration_cast<Clock::duration>(fraction);
}

std::vector<fs::path> own_captures_to_seed(const CaptureHistoryStore& history, const SaveFolders& folders) {
  const std::vector<fs::path> real_folders = resolved_all(folders.chosen);
  // A folder that only a backup's settings made a save folder holds the user's files,
  // also where a chosen folder holds that folder (a backup's Pictures/Family).
  const std::vector<fs::path> by_backup = resolved_all(folders.set_by_backup);
  std::vector<fs::path> seeded;
  if (real_folders.empty()) return seeded;
  for (const FileHistory& named : files_named_by(history)) {
    if (named.undated || !named.newest || named.imported) continue;
    const fs::path file(named.newest->path);
    struct stat st {};
    const auto real = real_place(file, st);
    if (!real || st.st_dev != named.device || st.st_ino != named.inode) continue;
    // A second name of the file may lie anywhere: its bytes are not the app's to send
    // or its name to unlink.
    if (st.st_nlink > 1) continue;
    if (capture_file_verdict(real->string(), real_folders) != CaptureFileVerdict::Capture) continue;
    if (std::ranges::any_of(by_backup, [&](const fs::path& f) { return within(real->parent_path(), f); })) continue;
    if (!modified_by(st, named.newest_at) || !content_matches_name(file, st)) continue;
    seeded.push_back(file);
  }
  return seeded;
}

}  // namespace pixtrove
