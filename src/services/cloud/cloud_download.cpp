#include "services/cloud/cloud_download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/owned_temporaries.h"
#include "core/utf8.h"
#include "services/library/capture_history_store.h"
#include "services/library/capture_library.h"
#include "services/library/own_captures.h"
#include "services/capture/capture_naming.h"
#include "services/cloud/cloud_api.h"
#include "services/capture/file_exists_prompt.h"
#include "services/capture/image_thumbnail.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A cloud item larger than this is refused: no capture is that large, and an
// endless body must not fill the disk.
constexpr std::uint64_t kDownloadMaxBytes = 4ull << 30;

// Tests may lower the bound (never raise it).
std::uint64_t download_max_bytes() {
  const char* value = std::getenv("PIXTROVE_TEST_DOWNLOAD_MAX_BYTES");
  if (value == nullptr || *value == '\0') return kDownloadMaxBytes;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(value, &end, 10);
  return (*end == '\0' && parsed >= 1 && parsed <= kDownloadMaxBytes) ? std::uint64_t(parsed) : kDownloadMaxBytes;
}

// Why a download was refused while its answer came in.
struct Refusal {
  long status = 0;
  bool too_large = false;

  // Only a 200 is the item (a redirect is followed by the caller); a length over the
  // bound is refused before its first byte is written.
  bool accept(long answer_status, const std::multimap<std::string, std::string>& headers) {
    if (is_redirect_status(answer_status)) return true;
    if (answer_status != 200) {
      status = answer_status;
      return false;
    }
    auto length = headers.find("content-length");
    if (length != headers.end()) {
      char* end = nullptr;
      const unsigned long long announced = std::strtoull(length->second.c_str(), &end, 10);
      if (*end == '\0' && announced > download_max_bytes()) too_large = true;
    }
    return !too_large;
  }
  std::optional<AppError> error() const {
    if (status != 0) return http_status_error(status);
    if (too_large) return AppError::http(fmt::format("the item is larger than the download bound of {} bytes", download_max_bytes()));
    return std::nullopt;
  }
};

// The hidden temporary file a download streams into, removed unless placed.
class TempDownload {
 public:
  static Result<TempDownload> create(const fs::path& folder) {
    std::string name = (folder / (owned_name_prefix(OwnedKind::DownloadTemp) + "XXXXXX")).string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return AppError::from_errno(errno);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    return TempDownload(fd, name);
  }
  TempDownload(TempDownload&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), written_(other.written_),
        error_(other.error_), placed_(std::exchange(other.placed_, true)) {}
  ~TempDownload() {
    if (fd_ >= 0) ::close(fd_);
    if (!placed_) ::unlink(path_.c_str());
  }

  bool write(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return false;
      }
      data += n;
      size -= std::size_t(n);
      written_ += std::uint64_t(n);
    }
    return true;
  }
  // Drops what a redirect's answer left in the file.
  void restart() {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) error_ = errno;
    written_ = 0;
  }
  // Flushed and closed; an error keeps the file for the destructor to remove.
  Status finish() {
    if (error_ == 0 && ::fsync(fd_) != 0) error_ = errno;
    if (::close(fd_) != 0 && error_ == 0) error_ = errno;
    fd_ = -1;
    if (error_ != 0) return AppError::from_errno(error_);
    return {};
  }
  int error() const { return error_; }
  std::uint64_t written() const { return written_; }
  const fs::path& path() const { return path_; }
  void mark_placed() { placed_ = true; }

 private:
  TempDownload(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  fs::path path_;
  std::uint64_t written_ = 0;
  int error_ = 0;
  bool placed_ = false;
};

std::optional<std::string> text_of(const json& opts, const char* key) {
  auto it = opts.find(key);
  if (it == opts.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A free place for the name in the folder, and the parts to number it by.
struct Placement {
  TargetPath target;
  SaveTarget save;
};

Placement free_place(const fs::path& folder, const std::string& name) {
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0 && dot + 1 < name.size();
  SaveTarget save{folder, has_ext ? name.substr(0, dot) : name, has_ext ? name.substr(dot + 1) : std::string()};
  return {TargetPath{next_free_file_name(folder, save.stem, save.extension), false}, save};
}

CaptureEntry downloaded_entry(const std::string& path, const CloudDownloadItem& item, std::uint64_t size,
                              const std::string& base) {
  CaptureEntry entry = new_capture_entry(path, "region");
  entry.sizeBytes = size;
  // Without a short id there is no share link to make; one of another shape (a
  // hostile row) is not kept at all.
  std::optional<std::string> short_id = item.short_id;
  if (short_id && !short_id->empty() && !is_keepable_short_id(*short_id)) short_id.reset();
  if (short_id && !short_id->empty()) entry.cloudShareUrl = base + "/img/" + *short_id;
  entry.cloudShortId = short_id;
  entry.cloudDownloadShortId = short_id;
  // Recognised by its media address too, so a row without a short id is not fetched again.
  entry.cloudDownloadMediaUrlHash = media_url_hash(item.media_url);
  entry.downloadedFromCloud = true;
  if (!entry.filetype.starts_with("video/")) {
    if (auto thumb = thumbnail_data_url(path)) entry.thumbnailDataUrl = std::move(*thumb);
  }
  return entry;
}

Result<json> download_attempt(const json& opts, const std::string& base, const std::string& token) {
  const AppSettings settings = app_state().current_settings.get();
  auto folder_text = effective_save_folder(save_folder_rule(settings.capture));
  if (!folder_text) return folder_text.error();
  const CloudDownloadItem item = read_cloud_download_item(opts);
  if (item.media_url.empty()) return AppError::other("mediaUrl is required");
  const fs::path folder(*folder_text);

  auto temp = TempDownload::create(folder);
  if (!temp) return temp.error();
  Refusal refusal;
  HttpRequest request;
  request.url = item.media_url;
  request.on_response = [&](long status, const auto& headers) { return refusal.accept(status, headers); };
  request.sink = [&](const char* data, std::size_t size) {
    if (temp->written() + size > download_max_bytes()) {
      refusal.too_large = true;
      return false;
    }
    return temp->write(data, size);
  };
  auto answer = send_with_bearer(std::move(request), base, token, [&] { temp->restart(); });
  if (auto refused = refusal.error()) return *refused;
  if (!answer) return temp->error() != 0 ? AppError::from_errno(temp->error()) : answer.error();
  // A 204 or 304 has no body to call for, so it never met the check above.
  if (answer->status != 200) return http_status_error(answer->status);
  if (Status done = temp->finish(); !done) return done.error();

  const Placement place = free_place(folder, cloud_download_file_name(item.original_name));
  auto placed = place_file(temp->path(), place.target, place.save);
  if (!placed) return placed.error();
  temp->mark_placed();
  const std::string path = path_to_text(*placed);
  record_own_capture(path);
  if (Status added = add_capture_entry(downloaded_entry(path, item, temp->written(), oauth_base_url())); !added) {
    return added.error();
  }
  return json{{"ok", true}, {"path", path}};
}

}  // namespace

CloudDownloadItem read_cloud_download_item(const json& opts) {
  CloudDownloadItem item;
  item.original_name = "download";
  if (!opts.is_object()) return item;
  item.media_url = text_of(opts, "mediaUrl").value_or("");
  item.original_name = text_of(opts, "originalName").value_or("download");
  item.short_id = text_of(opts, "shortId");
  return item;
}

std::string cloud_download_file_name(std::string_view original_name) {
  std::string_view name = original_name;
  if (const auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  // A drive prefix ("C:name") is not part of the name.
  if (name.size() >= 2 && name[1] == ':' && ((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z')) name.remove_prefix(2);
  if (name.empty() || name == "." || name == "..") return "download";
  return sanitize_file_name(name);
}

Result<json> cloud_download_file(const json& opts) {
  return with_unauthorized_retry<json>(
      [&](const std::string& base, const std::string& token) { return download_attempt(opts, base, token); });
}

}  // namespace pixtrove
