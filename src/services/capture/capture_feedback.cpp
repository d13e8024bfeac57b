#include "services/capture/capture_feedback.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>

#include "core/base64.h"
#include "core/utf8.h"
#include "services/capture/capture_sound.h"
#include "services/settings/locales.h"

namespace pixtrove {
namespace {

std::mutex g_mutex;
CapturePreviewOpener g_opener;

std::uint32_t preview_side(std::uint32_t side, float scale) {
  const double scaled = std::round(double(float(side) * scale));
  if (scaled >= double(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return std::max<std::uint32_t>(std::uint32_t(scaled), 1);
}

// The name between the isolate marks U+2068 and U+2069: the toast shows it as one
// piece that never breaks across lines, and a name written right to left keeps the
// sentence's order. Marks inside a name are dropped, so it cannot end early.
std::string isolated_file_name(const std::string& path) {
  std::string name = path_to_text(std::filesystem::path(path).filename());
  for (const std::string_view mark : {"\u2068", "\u2069"}) {
    for (auto at = name.find(mark); at != std::string::npos; at = name.find(mark, at)) name.erase(at, mark.size());
  }
  return "\u2068" + name + "\u2069";
}

}  // namespace

std::optional<PreviewSize> capture_preview_size(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return std::nullopt;
  const float scale = std::min(float(kCapturePreviewLongSide) / float(std::max(width, height)), 1.0f);
  return PreviewSize{preview_side(width, scale), preview_side(height, scale)};
}

std::string preview_image_data_url(const platform::RgbaImage& image) {
  const auto size = capture_preview_size(image.width, image.height);
  if (!size || image.pixels.size() < std::size_t(image.width) * image.height * 4) return {};
  if (image.width > std::uint32_t(std::numeric_limits<int>::max() / 4) ||
      image.height > std::uint32_t(std::numeric_limits<int>::max())) {
    return {};
  }
  // The fourth byte read as padding: alpha is dropped before scaling, so transparent
  // pixels keep their colour values instead of turning black.
  const QImage pixels(image.pixels.data(), int(image.width), int(image.height), int(image.width * 4),
                      QImage::Format_RGBX8888);
  QImage preview = (size->width == image.width && size->height == image.height)
                       ? pixels.copy()
                       : pixels.scaled(int(size->width), int(size->height), Qt::IgnoreAspectRatio,
                                       Qt::SmoothTransformation);
  preview = preview.convertToFormat(QImage::Format_RGB888);
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(kCapturePreviewJpegQuality);
  if (preview.isNull() || !writer.write(preview)) return {};
  return "data:image/jpeg;base64," + base64_encode(std::string_view(jpeg.constData(), std::size_t(jpeg.size())));
}

std::string capture_preview_hint(std::string_view general_locale,
                                 const std::function<std::string()>& system_language) {
  std::string code(trim_unicode_white_space(general_locale));
  if (code.empty() || code == "auto") {
    code = system_language ? system_language() : std::string();
    if (code.empty()) code = "en";
  }
  std::string prefix = code.substr(0, 2);
  std::transform(prefix.begin(), prefix.end(), prefix.begin(),
                 [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (prefix == "de") return "Klicken zum Öffnen in Pixtrove";
  if (prefix == "fr") return "Cliquer pour ouvrir dans Pixtrove";
  if (prefix == "nl") return "Klik om te openen in Pixtrove";
  return "Click to open in Pixtrove";
}

std::string existing_file_kept_note(std::string_view lang, const std::string& kept_path, const std::string& saved_path) {
  const std::string text = bundle_text(installed_bundle(lang), "panel.captures.existingFileKeptToast",
                                       "{{kept}} was not made by Pixtrove, so it was kept. Saved as {{name}}.");
  return fill_placeholders(text, {{"kept", isolated_file_name(kept_path)}, {"name", isolated_file_name(saved_path)}});
}

void set_capture_preview_opener(CapturePreviewOpener opener) {
  std::lock_guard lock(g_mutex);
  g_opener = std::move(opener);
}

void show_capture_feedback(const AppSettings& settings, const std::string& path, const platform::RgbaImage& image,
                           const std::optional<std::string>& existing_file_kept) {
  const std::string preview = preview_image_data_url(image);
  play_capture_sound(CaptureSoundKind::Shutter);
  play_capture_sound(CaptureSoundKind::Completion);
  if (preview.empty()) return;
  // The hint's language is the one every other window shows, so a setting or system
  // language without a bundle never gives a toast in another language.
  const std::string lang = interface_locale(settings.general.locale);
  const std::string hint = capture_preview_hint(lang, resolve_auto_locale);
  const std::string note = existing_file_kept ? existing_file_kept_note(lang, *existing_file_kept, path) : std::string();
  CapturePreviewOpener opener;
  {
    std::lock_guard lock(g_mutex);
    opener = g_opener;
  }
  // A note is more to read than the hint: the toast stays longer.
  const int duration_ms = note.empty() ? kCapturePreviewDurationMs : kCapturePreviewNoteDurationMs;
  if (opener) opener(path, preview, hint, note, lang, duration_ms);
}

}  // namespace pixtrove
