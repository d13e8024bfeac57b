#pragma once
// A finished screenshot into a file: named and placed by the capture settings, a
// name clash settled, encoded as PNG, JPEG or WebP, written atomically (temporary
// file in the target folder, renamed), when asked put on the clipboard, and
// recorded at the front of the history.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "model/app_settings.h"
#include "services/capture/display_grab.h"

namespace pixtrove {

class ClipboardImageTaken;

struct SavedCapture {
  AppSettings settings;  // the copy the save worked with
  std::string path;
  // The file "overwrite" found at the planned path that is not the app's own: it
  // was kept, and the capture took a numbered name. Nothing otherwise.
  std::optional<std::string> existing_file_kept;
  // Set when the save put the image on the clipboard (copyToClipboard on); the
  // upload then only replaces it with the link.
  std::shared_ptr<const ClipboardImageTaken> image_on_clipboard;
  // For the history entry, written by after_capture_saved once the upload is under
  // way; `in_history` is ready when it is there.
  std::string kind;
  std::size_t size_bytes = 0;
  std::shared_future<void> in_history;
};

// The largest image a page may hand in: 32767 pixels a side and 100 million pixels
// (three 8K monitors side by side). Checked from the header, before decoding, so a
// small file that claims a huge image is refused without allocating it.
inline constexpr std::uint32_t kMaxCaptureSide = 32767;
inline constexpr std::uint64_t kMaxCapturePixels = 100'000'000;

// Any raster format the image library reads (recognised from the bytes), as RGBA.
// Errors carry the decoder's text.
Result<RgbaImage> decode_capture_image(std::string_view bytes);

// The file bytes by imageExtension, pngColorDepth and imageQuality.
Result<std::string> encode_capture_image(const RgbaImage& image, const CaptureSettings& capture);

// Saved; nothing when the file-exists handling skipped the save; or the error
// whose text the caller reports. May wait for the user's answer to the prompt.
Result<std::optional<SavedCapture>> save_capture_image(const RgbaImage& image, std::string_view capture_kind);

// Decodes an encoded image file and puts the image on the clipboard (main thread),
// a PNG's bytes offered as they are. Null when it could not.
std::shared_ptr<const ClipboardImageTaken> copy_image_file_to_clipboard(std::string_view bytes);

// What follows a saved screenshot: the upload, queued when uploadToCloudAfterCapture
// is on (the hook returns at once), and the feedback (sounds, preview window),
// awaited before the command answers. Their subsystems install them; until then both
// do nothing.
using CaptureFeedbackHook = std::function<void(const SavedCapture& saved, const RgbaImage& image)>;
using PostCaptureUploadHook = std::function<void(const SavedCapture& saved)>;
void set_capture_feedback_hook(CaptureFeedbackHook hook);
void set_post_capture_upload_hook(PostCaptureUploadHook hook);
// The history entry of each saved capture (path, kind, size) is the library's: it
// installs this at set-up.
using CaptureHistoryHook = std::function<void(const std::string& path, std::string_view kind, std::size_t size)>;
void set_capture_history_hook(CaptureHistoryHook hook);
// Starts the upload as a detached task when the save's settings ask for it, records
// the history entry, then awaits the feedback: the link waits neither for the
// history's file nor for the shutter sound.
void after_capture_saved(SavedCapture saved, const RgbaImage& image);

}  // namespace pixtrove
