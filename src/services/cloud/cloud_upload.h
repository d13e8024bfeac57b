#pragma once
// Uploads of local captures to the web service: the file streamed from disk as one
// multipart part, the share link recorded in the history and put on the clipboard,
// and the completion event that every upload road sends.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace pixtrove {

// The payload of "desktop-upload-complete" for uploads, keys in this order.
struct UploadCompletePayload {
  bool ok = false;
  std::optional<std::string> url;
  std::optional<std::string> shortId;
  std::optional<std::string> error;
  bool linkCopiedToClipboard = false;
  bool clipboardHadImage = false;
  bool skippedDuplicate = false;
  bool reconciledFromRemote = false;
  bool libraryManualUpload = false;
  bool localRecordingSave = false;
  std::optional<std::string> path;
};

// Sends "desktop-upload-complete" with the payload to every window.
Status emit_upload_complete(const UploadCompletePayload& payload);
// The failure payload a caller reports for `path`.
UploadCompletePayload upload_failure_payload(const std::string& path, const AppError& error, bool library);

// The one content-type rule of every upload road: any video "video/mp4", JPEG,
// WebP, anything else "image/png".
std::string upload_content_type(std::string_view path);
// The part's file name: the path's last component, "capture" when it has none.
std::string upload_part_file_name(std::string_view path);

// The automatic road (after a screenshot or a recording): on success the link, and
// with copy_image first the image, go on the clipboard.
Result<UploadCompletePayload> upload_capture_with_retry(const std::string& path, bool copy_image);
// The library road: the link goes on the clipboard as received.
Result<UploadCompletePayload> cloud_upload_file(const std::string& path);
// The library road for the capture sync, which never writes the clipboard.
Result<UploadCompletePayload> sync_upload_file(const std::string& path);

// A usable access token is held (the sign-in gate of manual uploads).
bool manual_upload_signed_in();
// Queues the file's upload and returns; "desktop-upload-complete" brings the outcome
// (a refusal too), and a failure carries the path so the page clears the item's
// spinner.
void manual_upload_task(const std::string& path);
// Queues a saved recording's upload; the outcome comes with "desktop-upload-complete".
void upload_recording_task(const std::string& path);
// Installs the cloud feature's hooks into the roads that upload: the upload after a
// saved screenshot and after a saved recording.
void install_cloud_hooks();

}  // namespace pixtrove
