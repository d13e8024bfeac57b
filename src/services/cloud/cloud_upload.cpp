#include "services/cloud/cloud_upload.h"

#include <QClipboard>
#include <QGuiApplication>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>

#include "core/bounded_file.h"
#include "core/events.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "services/account/oauth_client.h"
#include "services/capture/capture_save.h"
#include "services/capture/clipboard_image.h"
#include "services/capture/mime_type.h"
#include "services/cloud/cloud_api.h"
#include "services/cloud/transfer_queue.h"
#include "services/library/capture_custody.h"
#include "services/library/capture_history_store.h"
#include "services/screen_recording/recording_save.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

using json = nlohmann::json;

constexpr const char* kTarget = "pixtrove_client_lib::services::cloud_upload";

// The link replaces the image once something asked for the image (a clipboard
// manager copies it as soon as it sees the new owner), or this long after it went
// there when nothing did.
constexpr auto kImageUntakenBound = std::chrono::milliseconds(200);
// Larger files are not decoded for the clipboard.
constexpr std::uint64_t kClipboardImageMaxBytes = 256ull << 20;

// The automatic road writes the trimmed link (the image first when asked); the
// library road the link as received; the sync nothing.
enum class Clipboard { TrimmedLink, Link, Untouched };

struct Road {
  bool library = false;
  // Sync and the after-capture uploads send only the app's own captures.
  SendRoad sending = SendRoad::Automatic;
  Clipboard clipboard = Clipboard::Untouched;
  bool copy_image = false;
  // The image went on the clipboard when the file was saved: only the link follows.
  std::shared_ptr<const ClipboardImageTaken> image_on_clipboard = nullptr;
  // Ready once the capture's own history entry is written, which the link goes into.
  std::shared_future<void> in_history = {};
};

// The file being sent: opened once (without blocking, regular files only), read at
// its size of then; a file that shrinks meanwhile fails the upload, one that grows
// is sent as it was.
class UploadSource {
 public:
  static Result<std::shared_ptr<UploadSource>> open(const std::string& path, SendRoad road) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ELOOP) return AppError::io("not sent: the path is a link");
    if (fd < 0) return AppError::from_errno(errno);
    auto source = std::shared_ptr<UploadSource>(new UploadSource(fd));
    struct stat st {};
    if (::fstat(fd, &st) != 0) return AppError::from_errno(errno);
    if (S_ISDIR(st.st_mode)) return AppError::from_errno(EISDIR);
    // The history names files from anywhere: only the user's captures leave the machine.
    if (const CustodyVerdict may = judge_sending(path, fd, road); !may.allowed()) {
      return AppError::io("not sent: " + std::string(may.text()));
    }
    source->size_ = static_cast<std::uint64_t>(st.st_size);
    return source;
  }
  ~UploadSource() { ::close(fd_); }

  std::uint64_t size() const { return size_; }
  bool failed() const { return failed_; }

  long long read(char* buffer, std::size_t capacity) {
    const std::uint64_t left = size_ - offset_;
    if (left == 0) return 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, capacity));
    ssize_t n;
    do {
      n = ::pread(fd_, buffer, want, static_cast<off_t>(offset_));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      failed_ = true;
      return -1;
    }
    offset_ += static_cast<std::uint64_t>(n);
    return n;
  }

 private:
  explicit UploadSource(int fd) : fd_(fd) {}
  int fd_;
  std::uint64_t size_ = 0;
  std::uint64_t offset_ = 0;
  std::atomic<bool> failed_{false};
};

bool copy_text_to_clipboard(const std::string& text) {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
  bool copied = false;
  runtime::run_on_main_and_wait([&] {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
      clipboard->setText(QString::fromStdString(text), QClipboard::Clipboard);
      copied = true;
    }
  });
  return copied;
}

std::shared_ptr<const ClipboardImageTaken> copy_image_from_file(const std::string& path) {
  auto bytes = read_bounded_regular_file(path, kClipboardImageMaxBytes);
  if (!bytes || bytes->empty()) return nullptr;
  return copy_image_file_to_clipboard(*bytes);
}

// The link into the newest entry of the path; the history is saved and announced
// even when no entry names it.
void record_upload_in_history(const std::string& path, const std::string& url, const std::string& short_id) {
  AppState& state = app_state();
  if (!state.capture_history_path.get()) return;
  const std::string now = history_time_now();
  (void)change_and_save_capture_history(state, [&](CaptureHistoryStore& store) {
    for (auto& entry : store.entries) {
      if (entry->path != path) continue;
      CaptureEntry changed = *entry;
      changed.cloudShareUrl = url;
      changed.cloudShortId = short_id;
      changed.cloudUploadedAt = now;
      entry = std::make_shared<const CaptureEntry>(std::move(changed));
      break;
    }
  });
  (void)emit_empty_event("capture-history-updated");
}

std::optional<std::string> text_member(const json& answer, const char* key) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The answer's text under `key` when `keepable` holds for it; anything else is
// dropped (logged once here) and the upload goes on as if the service sent none.
std::optional<std::string> kept_member(const json& answer, const char* key, bool (*keepable)(std::string_view)) {
  auto text = text_member(answer, key);
  if (!text || keepable(*text)) return text;
  log::warn(kTarget, "upload answer's {} dropped: {} bytes that are not a usable value", key, text->size());
  return std::nullopt;
}

void fill_clipboard(UploadCompletePayload& payload, const std::string& path, Road road) {
  if (!payload.url || road.clipboard == Clipboard::Untouched) return;
  if (road.clipboard == Clipboard::Link) {
    payload.linkCopiedToClipboard = copy_text_to_clipboard(*payload.url);
    return;
  }
  const std::string link(trim_unicode_white_space(*payload.url));
  if (link.empty()) return;
  auto image = road.image_on_clipboard;
  if (!image && road.copy_image && !upload_content_type(path).starts_with("video/")) image = copy_image_from_file(path);
  if (image) {
    // A quick upload still leaves the image its moment, so a clipboard manager keeps both.
    payload.clipboardHadImage = true;
    (void)image->wait_taken(kImageUntakenBound);
  }
  payload.linkCopiedToClipboard = copy_text_to_clipboard(link);
}

Result<UploadCompletePayload> upload_attempt(const std::string& path, const std::string& base, const std::string& token,
                                             Road road) {
  // An automatic upload judges the file once the capture is recorded as the app's own.
  if (road.sending == SendRoad::Automatic && road.in_history.valid()) road.in_history.wait();
  auto source = UploadSource::open(path, road.sending);
  if (!source) return source.error();
  auto part = std::make_shared<MultipartFilePart>();
  part->name = "file";
  part->file_name = upload_part_file_name(path);
  part->content_type = upload_content_type(path);
  part->size = (*source)->size();
  part->read = [s = *source](char* buffer, std::size_t capacity) { return s->read(buffer, capacity); };

  (void)emit_app_event("desktop-upload-start", json{{"path", path}});

  HttpRequest request;
  request.method = "POST";
  request.url = base + "/api/desktop/upload";
  request.file_part = part;
  request.follow_redirects = false;
  request.max_body_bytes = kServiceAnswerMaxBytes;
  auto answer = send_with_bearer(std::move(request), base, token);
  if (!answer) {
    if ((*source)->failed()) return AppError::io("the file changed while it was uploaded");
    return answer.error();
  }
  if (Status s = check_status(*answer); !s) return s.error();
  auto body = decode_service_json(answer->body);
  if (!body) return body.error();

  UploadCompletePayload payload;
  payload.ok = true;
  payload.url = kept_member(*body, "url", is_keepable_service_url);
  payload.shortId = kept_member(*body, "shortId", is_keepable_short_id);
  payload.libraryManualUpload = road.library;
  payload.path = path;
  // The clipboard first: the person pasting waits on it, the history's file does not.
  fill_clipboard(payload, path, road);
  if (road.in_history.valid()) road.in_history.wait();
  if (payload.url && payload.shortId) record_upload_in_history(path, *payload.url, *payload.shortId);
  return payload;
}

Result<UploadCompletePayload> upload_with_retry(const std::string& path, Road road) {
  return with_unauthorized_retry<UploadCompletePayload>(
      [&](const std::string& base, const std::string& token) { return upload_attempt(path, base, token, road); });
}

// After a saved screenshot: the upload, its event, and with copy on whatever of
// the image and the link is not on the clipboard yet. The save has normally put
// the image there already; then only a link is left to write.
void post_capture_upload_now(const SavedCapture& saved, const std::string& path) {
  const bool copy = saved.settings.capture.copyToClipboard;
  const bool image_copied = copy && saved.image_on_clipboard;
  if (!ensure_valid_access_token()) {
    if (copy && !image_copied) (void)copy_image_from_file(path);
    return;
  }
  auto uploaded = upload_with_retry(path, {.clipboard = Clipboard::TrimmedLink,
                                           .copy_image = copy,
                                           .image_on_clipboard = copy ? saved.image_on_clipboard : nullptr,
                                           .in_history = saved.in_history});
  const UploadCompletePayload payload = uploaded ? *uploaded : upload_failure_payload(path, uploaded.error(), false);
  (void)emit_upload_complete(payload);
  if (!copy || image_copied || (payload.ok && (payload.linkCopiedToClipboard || payload.clipboardHadImage))) return;
  const std::string link = payload.url ? std::string(trim_unicode_white_space(*payload.url)) : std::string();
  if (!payload.ok || link.empty()) {
    (void)copy_image_from_file(path);
    return;
  }
  const auto image = copy_image_from_file(path);
  const bool image_ok = image != nullptr;
  if (image_ok) (void)image->wait_taken(kImageUntakenBound);
  (void)copy_text_to_clipboard(link);
  if (!image_ok) (void)copy_image_from_file(path);
}

void post_capture_upload(const SavedCapture& saved) {
  const std::string path(trim_unicode_white_space(saved.path));
  if (path.empty() || !saved.settings.capture.uploadToCloudAfterCapture) return;
  start_transfer(
      path, [saved, path] { post_capture_upload_now(saved, path); },
      [path](const AppError& why) { (void)emit_upload_complete(upload_failure_payload(path, why, false)); });
}

}  // namespace

Status emit_upload_complete(const UploadCompletePayload& p) {
  nlohmann::ordered_json out;
  out["ok"] = p.ok;
  if (p.url) out["url"] = *p.url;
  if (p.shortId) out["shortId"] = *p.shortId;
  if (p.error) out["error"] = *p.error;
  out["linkCopiedToClipboard"] = p.linkCopiedToClipboard;
  out["clipboardHadImage"] = p.clipboardHadImage;
  out["skippedDuplicate"] = p.skippedDuplicate;
  out["reconciledFromRemote"] = p.reconciledFromRemote;
  out["libraryManualUpload"] = p.libraryManualUpload;
  out["localRecordingSave"] = p.localRecordingSave;
  if (p.path) out["path"] = *p.path;
  return emit_app_event_ordered("desktop-upload-complete", out);
}

UploadCompletePayload upload_failure_payload(const std::string& path, const AppError& error, bool library) {
  // The page shows the user a sentence for it; the text itself is for the log.
  log::warn("pixtrove::cloud", "upload of {} failed: {}", path, error.message());
  UploadCompletePayload failed;
  failed.error = error.message();
  failed.libraryManualUpload = library;
  failed.path = path;
  return failed;
}

std::string upload_content_type(std::string_view path) {
  const std::string mime = mime_type_for_path(path);
  if (mime.starts_with("video/")) return "video/mp4";
  if (mime == "image/jpeg" || mime == "image/webp") return mime;
  return "image/png";
}

std::string upload_part_file_name(std::string_view path) {
  const std::string name = path_to_text(std::filesystem::path(path).filename());
  return name.empty() ? std::string("capture") : name;
}

Result<UploadCompletePayload> upload_capture_with_retry(const std::string& path, bool copy_image) {
  return upload_with_retry(path, {.clipboard = Clipboard::TrimmedLink, .copy_image = copy_image});
}

Result<UploadCompletePayload> cloud_upload_file(const std::string& path) {
  return upload_with_retry(path, {.library = true, .sending = SendRoad::ByHand, .clipboard = Clipboard::Link});
}

Result<UploadCompletePayload> sync_upload_file(const std::string& path) {
  return upload_with_retry(path, {.library = true, .clipboard = Clipboard::Untouched});
}

bool manual_upload_signed_in() { return ensure_valid_access_token().ok(); }

void manual_upload_task(const std::string& path) {
  start_transfer(
      path,
      [path] {
        auto uploaded = cloud_upload_file(path);
        (void)emit_upload_complete(uploaded ? *uploaded : upload_failure_payload(path, uploaded.error(), true));
      },
      [path](const AppError& why) { (void)emit_upload_complete(upload_failure_payload(path, why, true)); });
}

void upload_recording_task(const std::string& path) {
  start_transfer(
      path,
      [path] {
        // The automatic road, as after a screenshot, without the image on the clipboard.
        auto uploaded = upload_capture_with_retry(path, false);
        (void)emit_upload_complete(uploaded ? *uploaded : upload_failure_payload(path, uploaded.error(), false));
      },
      [path](const AppError& why) { (void)emit_upload_complete(upload_failure_payload(path, why, false)); });
}

void install_cloud_hooks() {
  set_post_capture_upload_hook(post_capture_upload);
  set_recording_upload_hook(upload_recording_task);
}

}  // namespace pixtrove
