#pragma once
// Where a capture is written and what it is called: the save folder (custom or the
// user's Pictures folder, with an optional date subfolder), file-name patterns with
// their time and random tokens, and names that are safe as one path component.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/random_id.h"
#include "core/result.h"
#include "model/app_settings.h"

namespace pixtrove {

// One reading of the clock per save: the folder and the file name of a save share it.
struct CaptureInstant {
  std::chrono::sys_time<std::chrono::nanoseconds> utc;
  std::int32_t utc_offset_seconds = 0;  // local offset at that instant, daylight saving included
};

CaptureInstant capture_instant_now();
CaptureInstant capture_instant_at(std::chrono::system_clock::time_point when);

// The save-folder keys of the capture section (and of each recording save block).
struct SaveFolderRule {
  bool custom_location = false;  // saveLocationMode is "custom"
  std::string custom_save_path;
  bool use_date_subfolder = false;
  std::string subfolder_pattern;
};

// The rule of the screenshot settings; the recording save blocks carry the same keys.
SaveFolderRule save_folder_rule(const CaptureSettings& capture);
SaveFolderRule save_folder_rule(const RecordingSaveSettings& block);

struct CaptureSaveDir {
  std::filesystem::path folder;
  CaptureInstant instant;
};

// The folder a capture goes to, without touching the disk. `pictures` is the user's
// Pictures folder (nothing when it cannot be had: "No Pictures dir").
Result<std::filesystem::path> capture_save_dir_for(const SaveFolderRule& rule,
                                                   const std::optional<std::filesystem::path>& pictures,
                                                   const CaptureInstant& instant);

// Reads the clock, works out the folder and creates it with its missing parents.
Result<CaptureSaveDir> resolve_capture_save_dir(const SaveFolderRule& rule);

// The folder of resolve_capture_save_dir as text for the pages (created as well).
Result<std::string> effective_save_folder(const SaveFolderRule& rule);

// Replaces every naming token (%y %mo %d %h %mi %s %ms %unix %guid %ra %ra{N}).
std::string expand_file_name_pattern(std::string_view pattern, const CaptureInstant& instant);

// A name usable as exactly one file or folder component: never empty, never "." or
// "..", no separators, no reserved punctuation, no control characters, at most
// kMaxFileNameBytes bytes.
std::string sanitize_file_name(std::string_view text);

// What a file system takes for one name, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// `stem` + `suffix` + `extension` (given with its dot, or empty) within
// kMaxFileNameBytes: the stem is shortened at a character boundary, never inside a
// UTF-8 sequence. At least its first character stays; only when the suffix and an
// extension leave no room for that is the extension shortened too.
std::string fitted_file_name(std::string_view stem, std::string_view suffix, std::string_view extension);

}  // namespace pixtrove
