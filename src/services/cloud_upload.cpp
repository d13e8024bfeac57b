/*
 * Turns an upload's outcome into the ordered JSON event sent to the pages, and answers upload
 * requests with an error result without reading the path.
 */
#include "services/cloud_upload.h"

#include <nlohmann/json.hpp>

#include "core/events.h"

namespace pixtrove {

Status emit_upload_complete(const UploadCompletePayload& p) {
  nlohmann::ordered_json out;
  out["ok"] = p.ok;
  // An unset optional leaves its key out instead of sending null, while the flags are sent even
  // when false.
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

Result<UploadCompletePayload> cloud_upload_file(const std::string&) {
  return AppError::other("Cloud upload is not available in this build yet");
}

}  // namespace pixtrove
