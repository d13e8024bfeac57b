#pragma once
// Uploads of local captures to the web service and the completion event that every
// upload road sends. The transfer itself belongs to the cloud subsystem; until it is
// built, an upload fails with a clear error.
#include <optional>
#include <string>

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

// Uploads one local capture file and answers the payload to report.
Result<UploadCompletePayload> cloud_upload_file(const std::string& path);

// A usable access token is held (the sign-in gate of manual uploads).
bool manual_upload_signed_in();
// Uploads the file and sends "desktop-upload-complete" with the outcome; a failure
// carries the path so the page clears the item's spinner.
void manual_upload_task(const std::string& path);
// Uploads a saved recording and reports the outcome with "desktop-upload-complete".
void upload_recording_task(const std::string& path);
// Hands the recording save its upload.
void install_cloud_hooks();

}  // namespace pixtrove
