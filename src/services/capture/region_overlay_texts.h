#pragma once
// The region overlay's texts in the interface language.
#include <nlohmann/json_fwd.hpp>

namespace pixtrove {

// The payload's "strings" from `bundle` (an installed locale bundle); the English
// text for any entry the bundle lacks. Without the hint, "hint" is empty.
nlohmann::ordered_json overlay_strings(const nlohmann::json& bundle, bool with_hint);

}  // namespace pixtrove
