/*
 * Refuses captures under Wayland with a translated error and lets them through otherwise. Each
 * refused call builds the text afresh from the current locale setting, so a changed language shows
 * in the next error; only the log line and notification are limited to once.
 */
#include "services/capture/x11_session.h"

#include <nlohmann/json.hpp>

#include <atomic>

#include "core/logging.h"
#include "core/runtime.h"
#include "platform/desktop_notification.h"
#include "platform/display_session.h"
#include "services/settings/locales.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

constexpr std::string_view kTarget = "pixtrove::services::x11_session";
constexpr std::string_view kFallback =
    "Screenshots and recordings need an X11 session. This desktop runs Wayland, where only black areas would be "
    "captured: log out and choose an X11 (Xorg) session at the login screen.";

std::atomic<bool> g_told{false};

}  // namespace

Status require_x11_session() {
  if (!platform::running_on_wayland()) return Status::success();
  const std::string locale = app_state().current_settings.read([](const AppSettings& s) { return s.general.locale; });
  const std::string text = bundle_text(interface_bundle(locale), "displaySession.x11Required", kFallback);
  // The exchange tests and sets in one step, so two threads refused together cannot both show the
  // notification.
  if (!g_told.exchange(true)) {
    log::warn(kTarget, "Wayland session: captures and recordings are refused");
    // The notification server may take seconds to answer; the road answers now.
    runtime::spawn([text] { (void)platform::show_desktop_notification("Pixtrove", text); });
  }
  return AppError::other(text);
}

}  // namespace pixtrove
