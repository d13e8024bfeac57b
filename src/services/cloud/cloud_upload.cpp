#include "services/cloud/cloud_upload.h"

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "services/recording/recording_save.h"
#include "services/account/session_refresh.h"

namespace pixtrove {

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

Result<UploadCompletePayload> cloud_upload_file(const std::string&) {
  return AppError::other("Cloud upload is not available in this build yet");
}

bool manual_upload_signed_in() { return ensure_valid_access_token().ok(); }

void manual_upload_task(const std::string& path) {
  auto uploaded = cloud_upload_file(path);
  if (uploaded) {
    (void)emit_upload_complete(*uploaded);
    return;
  }
  UploadCompletePayload failed;
  failed.error = uploaded.error().message();
  failed.libraryManualUpload = true;
  failed.path = path;
  (void)emit_upload_complete(failed);
}

void upload_recording_task(const std::string& path) {
  auto uploaded = cloud_upload_file(path);
  if (uploaded) {
    (void)emit_upload_complete(*uploaded);
    return;
  }
  UploadCompletePayload failed;
  failed.ok = false;
  failed.error = uploaded.error().message();
  failed.path = path;
  (void)emit_upload_complete(failed);
}

void install_cloud_hooks() { set_recording_upload_hook(upload_recording_task); }

}  // namespace pixtrove
