#pragma once
// The three JSON forms of the settings record: the value tree (keys in byte order,
// what loading, patching and backups merge on), the indented file text and the
// compact reply text (both in declaration order).
#include <nlohmann/json_fwd.hpp>

#include <string>

#include "core/result.h"
#include "model/app_settings.h"

namespace pixtrove {

// Every key of every section, defaults included. Never fails.
nlohmann::json settings_to_value(const AppSettings& settings);

// Reads a record from a value tree: missing keys take their defaults, unknown keys
// are ignored, and the first refused value (in byte order of the keys) ends the read
// with a JSON error whose text says what was wrong and what was expected.
Result<AppSettings> settings_from_value(const nlohmann::json& value);

// The compact reply text of the settings commands. Never fails: a text that is not
// valid UTF-8 is written with replacement characters.
std::string settings_to_json_text(const AppSettings& settings);

// The text of settings.json as given: two-space indentation, LF line ends, no line
// end after the closing brace. The proxy password is written as the record holds
// it (the store puts the protected form in first). Invalid UTF-8 is a JSON error.
Result<std::string> settings_to_file_text(const AppSettings& settings);

}  // namespace pixtrove
