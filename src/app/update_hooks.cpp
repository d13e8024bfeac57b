/*
 * Connects the updater to the rest of the program by handing it the build's values and a set of
 * callbacks. Through them an install closes windows, lets go of the instance socket, ends the
 * program or takes things back after a failure. Window and socket work is sent to the main thread
 * and waited for, so a hook returns only once that work is done.
 */
#include "app/update_hooks.h"

#include "app/single_instance_plugin.h"
#include "app/tray.h"
#include "app/window_events.h"
#include "build_info.h"
#include "changelog_text.h"
#include "config/app_context.h"
#include "core/runtime.h"
#include "services/presence/presence.h"
#include "services/settings/shortcut_service.h"
#include "services/updates/update_install.h"
#include "services/updates/update_service.h"
#include "shell/tray_icon.h"
#include "shell/web_window.h"

namespace pixtrove {
namespace {

// The capture windows an install closes; "main" stays until the very end.
constexpr const char* kCaptureWindowLabels[] = {"region-overlay", "monitor-picker", "video-hud", "capture-preview"};

void close_capture_windows() {
  runtime::run_on_main_and_wait([] {
    for (const char* label : kCaptureWindowLabels) {
      if (auto* window = shell::find_window(label)) window->close();
    }
  });
}

void close_windows_before_install() {
  // Runs on the calling thread, outside the block below: saving a recording needs the main thread,
  // which must therefore stay free.
  shutdown_cleanup();
  runtime::run_on_main_and_wait([] {
    for (const char* label : {"main", "region-overlay", "monitor-picker", "video-hud", "capture-preview"}) {
      if (auto* window = shell::find_window(label)) {
        window->hide();
        // Deletion waits for the event loop, so hiding first takes the window off the screen at
        // once.
        window->deleteLater();
      }
    }
    shell::remove_tray_icon(kTrayIconId);
  });
}

// The install quieted the program and then could not swap or start the new one:
// this one runs on, so it takes back what shutdown_cleanup let go.
void resume_after_failed_install() {
  runtime::run_on_main_and_wait(reclaim_single_instance);
  // The cleanup unregistered the shortcuts and cleared the presence, so both are set up anew.
  reregister_shortcuts();
  request_presence_update();
}

}  // namespace

void install_update_hooks() {
  // The install check is a callback, so it is answered at the time of asking; no refusal means
  // yes.
  set_updater_config({
      .feed_url = PIXTROVE_UPDATE_FEED_URL,
      .default_product_id = PIXTROVE_DEFAULT_PRODUCT_ID,
      .pubkey_base64 = config::app_context().config.plugins.updater.pubkey,
      .running_version = PIXTROVE_VERSION,
      .bundled_changelog = kBundledChangelog,
      .can_install = [] { return !running_install_refusal(); },
  });
  set_update_install_hooks({
      .close_capture_windows = close_capture_windows,
      .shutdown_cleanup = shutdown_cleanup,
      .close_windows_before_install = close_windows_before_install,
      .release_single_instance = [] { runtime::run_on_main_and_wait(release_single_instance); },
      .resume_after_failed_install = resume_after_failed_install,
      .exit_app = request_app_exit,
  });
}

}  // namespace pixtrove
