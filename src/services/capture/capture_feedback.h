#pragma once
// What the user sees and hears after a screenshot is saved: the shutter sound to its
// end, the completion sound starting, and a small toast with a thumbnail of the
// capture. Installed as the capture save's feedback hook, so every save road
// (region overlay, monitor picker) gives the same feedback.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/app_settings.h"
#include "platform/screen_grab.h"

namespace pixtrove {

inline constexpr std::uint32_t kCapturePreviewLongSide = 280;
inline constexpr int kCapturePreviewJpegQuality = 85;
inline constexpr int kCapturePreviewDurationMs = 4500;
inline constexpr int kCapturePreviewNoteDurationMs = 8000;

struct PreviewSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PreviewSize&) const = default;
};

// At most 280 px on the longer side, never enlarged, no side below 1; none for an
// empty image.
std::optional<PreviewSize> capture_preview_size(std::uint32_t width, std::uint32_t height);

// "data:image/jpeg;base64,..." of the preview (alpha dropped, not blended, JPEG
// quality 85), or "" when the image is empty or cannot be encoded.
std::string preview_image_data_url(const platform::RgbaImage& image);

// The toast's hint in the language of general.locale ("auto" or blank: the
// system's language, asked only then).
std::string capture_preview_hint(std::string_view general_locale, const std::function<std::string()>& system_language);

// The toast's note when "overwrite" kept a file that is not the app's own, in the
// interface language `lang`: which file stayed and why, and the name the capture got.
// Each file name is set between the isolate marks U+2068 and U+2069.
std::string existing_file_kept_note(std::string_view lang, const std::string& kept_path, const std::string& saved_path);

// Opens the toast (installed by the windows layer; nothing happens until then);
// `lang` is the interface language the hint and the note (empty: none) are in.
using CapturePreviewOpener =
    std::function<void(const std::string& path, const std::string& preview_data_url, const std::string& click_hint,
                       const std::string& note, const std::string& lang, int duration_ms)>;
void set_capture_preview_opener(CapturePreviewOpener opener);

// Preview, shutter (waited), completion (not waited), toast. Never fails; returns
// after the shutter sound and the toast's opening. `existing_file_kept`: the file the
// save's "overwrite" kept, which the toast names.
void show_capture_feedback(const AppSettings& settings, const std::string& path, const platform::RgbaImage& image,
                           const std::optional<std::string>& existing_file_kept);

}  // namespace pixtrove
