#pragma once
// System-wide keyboard shortcuts from the shortcut settings: registration passes,
// the hotkey handler, and the checks behind the shortcut commands.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hotkeys.h"

namespace pixtrove {

// The four actions, in the order in which a pass takes them.
inline constexpr std::string_view kShortcutActions[] = {"selectRegion", "captureMonitor", "recordVideo",
                                                        "recordVideoEvidence"};

// Held across every registration pass and every validation, so they never overlap.
std::mutex& shortcut_registration_lock();

// register_shortcuts_with_retry under shortcut_registration_lock. Called at set-up,
// after every settings save, and when a recording starts and when it ends.
void reregister_shortcuts();
// One pass and, when anything stays inactive, one immediate retry; the retry's
// failures end in shortcut_failures. Callers hold shortcut_registration_lock.
void register_shortcuts_with_retry();
// One pass: everything unregistered, then each shortcut of the current settings
// registered on its own. Answers the accelerator texts left inactive.
std::vector<std::string> register_shortcuts();
// Every shortcut of the process unregistered and the shortcut cells emptied.
void unregister_all_shortcuts();

// A program that held a combination at start may let it go later. Grabs again only
// the shortcuts the last pass left inactive (the active ones never drop meanwhile);
// those that come back leave shortcut_failures and the pages hear
// "shortcuts-registration-changed". Skipped while a pass or validation runs (it
// retries on its own). Blocking: call from a worker thread. Answers how many came back.
std::size_t retry_inactive_shortcuts();
// The retry above every `period` while any shortcut is inactive (a no-op otherwise).
// Once; later calls do nothing.
void start_inactive_shortcut_retries(std::chrono::milliseconds period);

// Key events of registered shortcuts; only presses act.
void on_hotkey(std::uint32_t id, platform::KeyState state);

// The back-end work of a built-in action, run as a detached task per press. The
// capture and recording subsystems install theirs at start-up; until then a press
// leaves only a debug line.
using HotkeyTask = std::function<void()>;
void set_hotkey_task(std::string_view action, HotkeyTask task);

struct ShortcutValidation {
  bool ok = false;
  std::string normalized;  // the trimmed text when ok
};
// Whether the text can be a global shortcut: it parses, takes no typing key from
// every program, and nothing else holds it.
// Our own shortcuts are out of the way during the check and registered anew after.
ShortcutValidation validate_shortcut(std::string_view accelerator);

struct ShortcutStatusRow {
  std::string id;  // the action
  std::string accelerator;
  bool registered = false;
  bool paused = false;  // unregistered while the running recording or dashcam lasts
};
// Whether this accelerator text parses and is grabbed by us now.
bool is_shortcut_registered(std::string_view accelerator);

// One row per action that a pass would take in now, from the settings and the
// backend's own registry, and one per action that only the running recording keeps out.
std::vector<ShortcutStatusRow> shortcut_registration_status();

// Opens the backend with a delivery of its own for key events instead of the main
// thread's (tests). Has no effect once the backend is open.
void open_shortcut_backend(platform::HotkeyPoster post);

}  // namespace pixtrove
