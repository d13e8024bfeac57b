/*
 * Decides by exact string comparison whether a window's page may send an event, using two constant
 * lists. page_may_emit first refuses a name found in the back-end list, then looks it up in the
 * list that page_sendable_events gives for the window. The returned spans view static arrays, so
 * they stay valid for the whole run and callers must not expect a copy.
 */
#include "config/page_events.h"

#include <algorithm>
#include <array>

namespace pixtrove::config {
namespace {

using namespace std::string_view_literals;

constexpr std::array kBackEndEvents{
    "settings-saved"sv,
    "capture-history-updated"sv,
    "updates-badge-state-changed"sv,
    "startup-reveal-fallback"sv,
    "updates-startup-available"sv,
    "updates-download-progress"sv,
    "backup-progress"sv,
    "captures-sync-progress"sv,
    "desktop-upload-start"sv,
    "desktop-upload-progress"sv,
    "desktop-upload-complete"sv,
    "video-recording-session-changed"sv,
    "captures-clipboard-copy-done"sv,
    "open-capture-from-path"sv,
    "capture-file-exists-prompt"sv,
    "capture-file-exists-prompt-closed"sv,
    "capture-debug-log"sv,
    "auth-sign-in-required"sv,
    "oauth-success"sv,
    "oauth-session-lost"sv,
    "oauth-login-failed"sv,
    "shortcut-action"sv,
    "shortcuts-registration-changed"sv,
    "window-maximized"sv,
    "deep-link://new-url"sv,
};

// The main page's bridge listens to these and no back-end part sends them: they
// pass between the main page's own scripts.
constexpr std::array kMainPageEvents{
    "pixtrove-navigate-main-panel"sv,
    "external-link-intercepted"sv,
    "pixtrove-seed-video-thumb-cache"sv,
};

}  // namespace

std::span<const std::string_view> back_end_events() { return kBackEndEvents; }

std::span<const std::string_view> page_sendable_events(std::string_view window_label) {
  // A window label other than "main" gets an empty span, so a new window's page can send nothing
  // until it has a branch here.
  if (window_label == "main") return kMainPageEvents;
  return {};
}

bool page_may_emit(std::string_view window_label, std::string_view event) {
  // Back-end events are refused whatever a window's list says.
  if (std::ranges::find(kBackEndEvents, event) != kBackEndEvents.end()) return false;
  // For "video-hud" the list is empty, so find returns end() at once and the answer is false.
  const auto own = page_sendable_events(window_label);
  return std::ranges::find(own, event) != own.end();
}

}  // namespace pixtrove::config
