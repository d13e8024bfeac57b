/*
 * Reports the local save of a recording through app events, enters the file in the capture history
 * and can start its upload. One key ties a save's events together: progress carries it as path,
 * the final event as progressPathKey beside the display path. The upload runs as its own task and
 * reports its result in a separate event.
 */
#include "services/recording_save.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "core/events.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "services/capture_history_store.h"
#include "services/capture_naming.h"
#include "services/capture_sound.h"
#include "services/cloud_upload.h"
#include "state/app_state.h"

namespace pixtrove {

std::string new_local_save_key() { return kLocalSaveKeyPrefix + random_uuid_v4(); }

void emit_local_save_progress(const std::string& key, std::uint32_t loaded,
                              const std::optional<std::string>& display_path) {
  // The total is fixed at 100, so loaded is a percentage.
  nlohmann::ordered_json payload{{"path", key}, {"loaded", loaded}, {"total", 100}, {"kind", "localRecording"}};
  if (display_path) {
    // A name of white space alone is left out, as if none were given.
    const std::string_view trimmed = trim_unicode_white_space(*display_path);
    if (!trimmed.empty()) payload["displayPath"] = std::string(trimmed);
  }
  (void)emit_app_event_ordered("desktop-upload-progress", payload);
}

void emit_local_save_complete(const std::string& key, const std::string& display_path) {
  (void)emit_app_event_ordered("desktop-upload-complete",
                               {{"path", display_path}, {"progressPathKey", key}, {"localRecordingSave", true}});
}

// Uses the same event name as success; only this one carries ok, as false, and an error text.
void emit_local_save_failed(const std::string& key, const std::string& display_path, const std::string& error) {
  (void)emit_app_event_ordered("desktop-upload-complete", {{"path", display_path},
                                                           {"progressPathKey", key},
                                                           {"localRecordingSave", true},
                                                           {"ok", false},
                                                           {"error", error}});
}

// Success means the history step passed or was skipped for want of a history path; it says nothing
// about the upload. A history error returns first, so no upload starts.
Status add_recording_to_history(const std::filesystem::path& output, bool upload) {
  CaptureEntry entry = new_capture_entry(output.string(), "monitor");
  std::error_code ec;
  // An unreadable size does not stop the entry; sizeBytes just keeps its initial value.
  const auto size = std::filesystem::file_size(output, ec);
  if (!ec) entry.sizeBytes = size;
  // A video gets no thumbnail here: the pages make their own stills.
  if (app_state().capture_history_path.get()) {
    if (Status added = add_capture_entry(std::move(entry)); !added) return added;
  }
  // The task gets its own copy of the path because it can outlive the caller's output.
  if (upload) runtime::spawn([path = output.string()] { upload_recording_task(path); });
  return Status::success();
}

// Nothing waits for this task, so a failure is reported through the event.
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

void play_recording_saved_sounds() {
  play_capture_sound(CaptureSoundKind::Shutter);
  play_capture_sound(CaptureSoundKind::Completion);
}

}  // namespace pixtrove
