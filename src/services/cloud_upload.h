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

}  // namespace pixtrove
