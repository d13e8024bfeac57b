/*
 * Lays a page's partial JSON over the current record inside the store's locked change callback, so
 * the merge and the save form one step that no other writer can interleave. The event, hooks,
 * shortcuts and side effects run only after that call has succeeded and released the save lock.
 */
#include "services/settings/settings_patch.h"

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/json_merge.h"
#include "services/settings/settings_json.h"
#include "services/settings/settings_side_effects.h"
#include "services/settings/settings_store.h"
#include "services/settings/shortcut_service.h"
#include "state/app_state.h"

namespace pixtrove {

bool is_silent_patch(const nlohmann::json& opts) {
  if (!opts.is_object()) return false;
  const auto silent = opts.find("silent");
  return silent != opts.end() && silent->is_boolean() && silent->get<bool>();
}

Result<AppSettings> patch_settings(const nlohmann::json& partial, bool silent) {
  AppState& state = app_state();
  auto saved = change_and_save_settings(state, [&](AppSettings& settings) -> Status {
    // Starting from the full current record lets keys missing from `partial` keep their current
    // values; reading `partial` alone would give them defaults.
    nlohmann::json tree = settings_to_value(settings);
    merge_json_value(tree, partial);
    auto merged = settings_from_value(tree);
    // The page gets the reader's own message, without a kind in front.
    if (!merged) return AppError::other(merged.error().detail());
    settings = std::move(merged).value();
    return Status::success();
  });
  if (!saved) return saved.error();

  if (!silent) (void)emit_empty_event("settings-saved");
  run_settings_hook(SettingsHook::RequestPresenceUpdate);
  reregister_shortcuts();
  apply_settings_side_effects();
  // Tests the saved value, not a change of it, so a patch of some other field also gets here while
  // the feature is off.
  if (!saved->videoEvidence.enabled) {
    const bool dashcam_running =
        state.video_session.read([](const VideoSessionState& v) { return v.active && v.dashcamMode; });
    if (dashcam_running) spawn_dashcam_stop();
  }
  return saved;
}

}  // namespace pixtrove
