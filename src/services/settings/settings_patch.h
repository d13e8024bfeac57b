#pragma once
// A page's change of the settings: merge, save, announce, apply.
#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "model/app_settings.h"

namespace pixtrove {

// Only an object whose member "silent" is the JSON value true makes a patch silent.
bool is_silent_patch(const nlohmann::json& opts);

// Merges `partial` into the current record and saves it under settings_save_lock;
// then, unless silent, sends "settings-saved", starts the presence refresh,
// re-registers the shortcuts, applies the side effects and stops a running dashcam
// when the dashcam feature is off. A record that the merge makes unreadable is
// refused with the reader's message and changes nothing; a failed save leaves the
// new record in memory and applies nothing.
Result<AppSettings> patch_settings(const nlohmann::json& partial, bool silent);

}  // namespace pixtrove
