/*
 * Supplies default settings, copies of them, and conversions between enumerations and their JSON
 * texts. Defaults come from the member initialisers in the records, with the dashcam's differences
 * set in its constructor. The conversions cast between enumerator and table position, so each enum
 * class must keep the order of its text table.
 */
#include "model/app_settings.h"

#include <fmt/format.h>

namespace pixtrove {

VideoEvidenceSettings::VideoEvidenceSettings() {
  // The base already holds the VideoSettings defaults here, and only these fields differ. The
  // inherited amount of 30 now means 30 minutes instead of 30 seconds.
  recordClipDurationUnit = "minutes";
  recordVideoFps = 24;
  recordVideoBitrateKbps = 7000;
  recordVideoResolutionPreset = "720p";
}

AppSettings app_settings_default() { return AppSettings{}; }
GeneralSettings general_settings_default() { return GeneralSettings{}; }
CaptureSettings capture_settings_default() { return CaptureSettings{}; }
ShortcutSettings shortcut_settings_default() { return ShortcutSettings{}; }
VideoSettings video_settings_default() { return VideoSettings{}; }
VideoEvidenceSettings video_evidence_settings_default() { return VideoEvidenceSettings{}; }
VideoAudioSettings video_audio_settings_default() { return VideoAudioSettings{}; }
RecordingSaveSettings recording_save_settings_default() { return RecordingSaveSettings{}; }

// The record owns all its texts by value, so a copy is already deep.
AppSettings clone_app_settings(const AppSettings& settings) { return settings; }
GeneralSettings clone_general_settings(const GeneralSettings& general) { return general; }

Result<std::size_t> enum_index_of(std::string_view text, std::span<const std::string_view> allowed) {
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    // The match is exact, including case, and the first equal entry wins.
    if (allowed[i] == text) return i;
  }
  return AppError::json(fmt::format("unknown variant `{}`, expected {}", text, enum_texts_expected(allowed)));
}

std::string enum_texts_expected(std::span<const std::string_view> allowed) {
  std::string expected = "one of ";
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    // The save location table gives "one of `pictures`, `videos`, `custom`"; the separator is left
    // out before the first entry.
    expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", allowed[i]);
  }
  return expected;
}

std::string_view to_string(SaveLocationMode mode) {
  return settings_enums::kSaveLocationMode[static_cast<std::size_t>(mode)];
}

std::string_view to_string(FileExistsAction action) {
  // AppendNumber has value 2 and so yields "append_number". The value must be a declared
  // enumerator, as the index is not checked.
  return settings_enums::kFileExistsAction[static_cast<std::size_t>(action)];
}

Result<SaveLocationMode> save_location_mode_from_str(std::string_view text) {
  auto index = enum_index_of(text, settings_enums::kSaveLocationMode);
  if (!index) return index.error();
  // The cast reverses to_string: "custom" is found at index 2, which is SaveLocationMode::Custom.
  return static_cast<SaveLocationMode>(*index);
}

Result<FileExistsAction> file_exists_action_from_str(std::string_view text) {
  auto index = enum_index_of(text, settings_enums::kFileExistsAction);
  if (!index) return index.error();
  return static_cast<FileExistsAction>(*index);
}

}  // namespace pixtrove
