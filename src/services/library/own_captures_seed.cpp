#include "services/library/own_captures_seed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <ctime>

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

bool modified_by(const struct stat& st, const std::string& created_at) {
  const auto created = parse_history_time(created_at);
  if (!created) return false;
  const auto modified = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return modified <= *created + kSeedModifiedSlack && modified >= *created - kSeedModifiedWindow;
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

std::vector<fs::path> own_captures_to_seed(const CaptureHistoryStore& history, std::span<const fs::path> save_folders) {
  std::vector<fs::path> real_folders;
  for (const auto& folder : save_folders) {
    if (auto real = resolved(folder)) real_folders.push_back(std::move(*real));
  }
  std::vector<fs::path> seeded;
  if (real_folders.empty()) return seeded;
  for (const auto& entry : history.entries) {
    const std::string& path = entry->path;
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) continue;
    const fs::path file(path);
    struct stat st {};
    const auto real = real_place(file, st);
    if (!real || capture_file_verdict(real->string(), real_folders) != CaptureFileVerdict::Capture) continue;
    if (!modified_by(st, entry->createdAt) || !content_matches_name(file, st)) continue;
    seeded.push_back(file);
  }
  return seeded;
}

}  // namespace pixtrove
