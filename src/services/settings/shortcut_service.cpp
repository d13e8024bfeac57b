#include "services/settings/shortcut_service.h"

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "core/events.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "services/settings/accelerator.h"
#include "services/common/capture_debug_log.h"
#include "services/account/oauth_client.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

constexpr const char* kTarget = "pixtrove_client_lib::services::shortcut_service";

using platform::Hotkeys;

std::mutex g_backend_mutex;
// Lives until the process ends: its event thread may still deliver a last press
// while the process is going down.
Hotkeys* g_backend = nullptr;
bool g_backend_tried = false;

Hotkeys* open_backend_locked(platform::HotkeyPoster post) {
  if (!g_backend_tried) {
    g_backend_tried = true;
    auto connected = platform::connect_hotkeys(std::move(post));
    if (connected.ok()) {
      g_backend = connected.value().release();
    } else {
      log::warn(kTarget, "Global shortcuts unavailable: {}", connected.error().message());
    }
  }
  return g_backend;
}

// The backend, opened on first use; nullptr without an X display.
Hotkeys* backend() {
  std::lock_guard lock(g_backend_mutex);
  return open_backend_locked([](std::function<void()> fn) { runtime::post_to_main(std::move(fn)); });
}

// The backend if it is open; when it is not, nothing is registered.
Hotkeys* backend_if_open() {
  std::lock_guard lock(g_backend_mutex);
  return g_backend;
}

const platform::HotkeyHandler& hotkey_handler() {
  static const platform::HotkeyHandler handler = [](std::uint32_t id, platform::KeyState state) {
    on_hotkey(id, state);
  };
  return handler;
}

struct ActionField {
  std::string_view action;
  std::string accelerator;  // the settings field, trimmed
  bool taken = false;       // whether a pass takes the action in now
  bool paused = false;      // left out only while the running recording or dashcam lasts
};

// The four actions with their fields. During a recording the capture actions are
// left out, and only the video action that videoEvidence.enabled selects is taken.
std::vector<ActionField> action_fields() {
  const bool recording = app_state().video_session.read([](const VideoSessionState& v) { return v.active; });
  const AppSettings settings = app_state().current_settings.get();
  const auto& s = settings.shortcuts;
  const bool evidence = settings.videoEvidence.enabled;
  auto field = [](std::string_view action, const std::string& text, bool taken, bool paused) {
    return ActionField{action, std::string(trim_unicode_white_space(text)), taken, paused};
  };
  // The screen-video key is out while video evidence is on; that is paused only while
  // the evidence ring runs.
  return {
      field(kShortcutActions[0], s.selectRegion, !recording, recording),
      field(kShortcutActions[1], s.captureMonitor, !recording, recording),
      field(kShortcutActions[2], s.recordVideo, !evidence, evidence && recording),
      field(kShortcutActions[3], s.recordVideoEvidence, evidence, false),
  };
}

// The stage a built-in action's task reports under while its subsystem has not
// installed the task.
struct BuiltinAction {
  std::string_view action;
  std::string_view stage;
  std::string_view message;
};
constexpr BuiltinAction kBuiltinActions[] = {
    {"selectRegion", "region_open", "region overlay open failed"},
    {"captureMonitor", "monitor_open", "monitor picker open failed"},
    {"recordVideo", "hotkey", "recording not available"},
    {"recordVideoEvidence", "hotkey", "video evidence not available"},
};

std::mutex g_tasks_mutex;
std::map<std::string, HotkeyTask, std::less<>> g_tasks;

HotkeyTask task_for(const BuiltinAction& builtin) {
  {
    std::lock_guard lock(g_tasks_mutex);
    auto it = g_tasks.find(builtin.action);
    if (it != g_tasks.end() && it->second) return it->second;
  }
  // Stand-in until the capture and recording subsystems install their tasks: the
  // sign-in gate comes first, as it will in theirs.
  return [builtin] {
    if (!ensure_capture_session()) return;
    capture_debug_log(builtin.stage, builtin.message, {{"error", "not available in this build"}});
  };
}

// A text as a shortcut that may be grabbed: it parses and takes no typing key
// from every program.
std::optional<Accelerator> grabbable(std::string_view text) {
  auto parsed = parse_accelerator(text);
  if (!parsed.ok() || takes_typing_key(*parsed)) return std::nullopt;
  return *parsed;
}

// A settings change re-registers the shortcuts several times over (the patch, the
// side effects, a recording's start); the log names a set only when it changed.
void log_registered_once(const std::string& registered) {
  static std::mutex mutex;
  static std::optional<std::string> last;
  std::lock_guard lock(mutex);
  if (last == registered) return;
  last = registered;
  log::info(kTarget, "[capture-debug] shortcuts registered: [{}]", registered);
}

}  // namespace

std::mutex& shortcut_registration_lock() {
  static std::mutex lock;
  return lock;
}

void open_shortcut_backend(platform::HotkeyPoster post) {
  std::lock_guard lock(g_backend_mutex);
  open_backend_locked(std::move(post));
}

void set_hotkey_task(std::string_view action, HotkeyTask task) {
  std::lock_guard lock(g_tasks_mutex);
  g_tasks[std::string(action)] = std::move(task);
}

void unregister_all_shortcuts() {
  if (Hotkeys* hotkeys = backend_if_open()) hotkeys->ungrab_all();
  auto& state = app_state();
  state.shortcut_failures.set({});
  state.shortcut_accelerators.set({});
  state.shortcut_actions_by_id.set({});
}

std::vector<std::string> register_shortcuts() {
  unregister_all_shortcuts();

  std::set<std::string> seen;
  std::map<std::uint32_t, std::string> actions;
  std::map<std::uint32_t, std::string> accels;
  std::vector<Accelerator> shortcuts;
  std::vector<std::string> failures;
  for (const auto& [action, accelerator, taken, paused] : action_fields()) {
    if (!taken || accelerator.empty() || !seen.insert(accelerator).second) continue;
    auto parsed = parse_accelerator(accelerator);
    if (!parsed.ok()) {
      log::warn(kTarget, "Cannot parse shortcut '{}'", accelerator);
      failures.push_back(accelerator);
      continue;
    }
    if (takes_typing_key(*parsed)) {
      log::warn(kTarget, "Refusing shortcut '{}': it would take a typing key from every program", accelerator);
      failures.push_back(accelerator);
      continue;
    }
    actions[parsed->id()] = std::string(action);
    accels[parsed->id()] = accelerator;
    shortcuts.push_back(*parsed);
  }
  if (shortcuts.empty()) return failures;

  // Each combination on its own, so one that another program holds fails alone.
  Hotkeys* hotkeys = backend();
  std::set<std::uint32_t> refused;
  for (const Accelerator& shortcut : shortcuts) {
    const std::uint32_t id = shortcut.id();
    if (refused.contains(id)) continue;
    Status grabbed = hotkeys ? hotkeys->grab(id, shortcut.combo(), hotkey_handler())
                             : Status(AppError::other("no X display"));
    if (!grabbed.ok()) {
      log::warn(kTarget, "Failed to register global shortcut '{}': {}", accels[id], grabbed.error().message());
      failures.push_back(accels[id]);
      refused.insert(id);
    }
  }

  app_state().shortcut_actions_by_id.set(actions);
  std::vector<std::string> registered;
  app_state().shortcut_accelerators.update([&](std::set<std::string>& live) {
    for (const Accelerator& shortcut : shortcuts) {
      const std::uint32_t id = shortcut.id();
      if (refused.contains(id)) continue;
      if (hotkeys && hotkeys->is_grabbed(id)) {
        live.insert(accels[id]);
        registered.push_back(accels[id] + ":" + actions[id]);
      } else {
        log::warn(kTarget, "Shortcut '{}' not live after register", accels[id]);
        failures.push_back(accels[id]);
      }
    }
  });
  log_registered_once(fmt::format("{}", fmt::join(registered, ", ")));
  if (!failures.empty()) log::warn(kTarget, "[capture-debug] shortcuts failed: {}", fmt::join(failures, ", "));
  return failures;
}

void register_shortcuts_with_retry() {
  std::vector<std::string> failures = register_shortcuts();
  if (!failures.empty()) {
    log::warn(kTarget, "Shortcut registration retry after failure: {}", fmt::join(failures, ", "));
    failures = register_shortcuts();
    if (!failures.empty()) {
      log::warn(kTarget, "Shortcuts still inactive after retry: {}", fmt::join(failures, ", "));
    }
  }
  app_state().shortcut_failures.set(std::move(failures));
}

void reregister_shortcuts() {
  std::lock_guard lock(shortcut_registration_lock());
  register_shortcuts_with_retry();
}

std::size_t retry_inactive_shortcuts() {
  std::unique_lock lock(shortcut_registration_lock(), std::try_to_lock);
  if (!lock.owns_lock()) return 0;
  AppState& state = app_state();
  const std::vector<std::string> failures = state.shortcut_failures.get();
  Hotkeys* hotkeys = failures.empty() ? nullptr : backend();
  if (!hotkeys) return 0;
  std::vector<std::string> still;
  std::size_t back = 0;
  const std::vector<ActionField> fields = action_fields();
  for (const std::string& text : failures) {
    const auto field = std::ranges::find_if(fields, [&](const ActionField& f) { return f.taken && f.accelerator == text; });
    const auto parsed = field == fields.end() ? std::nullopt : grabbable(text);
    if (!parsed) {
      still.push_back(text);  // cannot parse, or no longer an action's key: stays as the pass left it
      continue;
    }
    const std::uint32_t id = parsed->id();
    if (!hotkeys->grab(id, parsed->combo(), hotkey_handler()).ok() || !hotkeys->is_grabbed(id)) {
      still.push_back(text);
      continue;
    }
    state.shortcut_actions_by_id.update([&](std::map<std::uint32_t, std::string>& m) { m[id] = std::string(field->action); });
    state.shortcut_accelerators.update([&](std::set<std::string>& live) { live.insert(text); });
    log::info(kTarget, "Shortcut '{}' active again: {}", text, field->action);
    ++back;
  }
  state.shortcut_failures.set(std::move(still));
  if (back > 0) (void)emit_app_event("shortcuts-registration-changed", nlohmann::json::object());
  return back;
}

void start_inactive_shortcut_retries(std::chrono::milliseconds period) {
  static std::once_flag started;
  std::call_once(started, [period] {
    static std::shared_ptr<runtime::TimerHandle> timer = runtime::run_every(period, [] {
      if (!app_state().shortcut_failures.get().empty()) retry_inactive_shortcuts();
    });
  });
}

void on_hotkey(std::uint32_t id, platform::KeyState state) {
  if (state == platform::KeyState::Released) return;
  auto action = app_state().shortcut_actions_by_id.read(
      [id](const std::map<std::uint32_t, std::string>& m) -> std::optional<std::string> {
        auto it = m.find(id);
        if (it == m.end()) return std::nullopt;
        return it->second;
      });
  if (!action) {
    log::warn(kTarget, "[capture-debug] hotkey id={} has no mapped action", id);
    return;
  }
  if (*action == "selectRegion" || *action == "captureMonitor") {
    log::info(kTarget, "[capture-debug] hotkey handler: id={} action={}", id, *action);
  }
  capture_debug_log("hotkey", "global shortcut pressed", {{"action", *action}});
  for (const BuiltinAction& builtin : kBuiltinActions) {
    if (builtin.action == *action) {
      // On the hotkey lane, which no page call or transfer can fill: a hotkey gets a
      // thread at once whatever else waits, and its task may itself wait (a session
      // refresh, FFmpeg, a prompt) without holding another hotkey's.
      if (!runtime::spawn_hotkey(task_for(builtin))) {
        capture_debug_log("hotkey", "global shortcut dropped: no thread for it", {{"action", *action}});
      }
      return;
    }
  }
  (void)emit_app_event("shortcut-action", *action);
}

ShortcutValidation validate_shortcut(std::string_view accelerator) {
  std::lock_guard lock(shortcut_registration_lock());
  unregister_all_shortcuts();
  const std::string trimmed(trim_unicode_white_space(accelerator));
  ShortcutValidation result;
  if (trimmed.empty()) {
    result.ok = true;
  } else if (auto parsed = grabbable(trimmed)) {
    Hotkeys* hotkeys = backend();
    const std::uint32_t id = parsed->id();
    if (hotkeys && hotkeys->grab(id, parsed->combo(), [](std::uint32_t, platform::KeyState) {}).ok()) {
      result.ok = hotkeys->is_grabbed(id);
      hotkeys->ungrab(id);
    }
    if (result.ok) result.normalized = trimmed;
  }
  register_shortcuts_with_retry();
  return result;
}

bool is_shortcut_registered(std::string_view accelerator) {
  auto parsed = parse_accelerator(accelerator);
  Hotkeys* hotkeys = backend_if_open();
  return parsed.ok() && hotkeys && hotkeys->is_grabbed(parsed->id());
}

std::vector<ShortcutStatusRow> shortcut_registration_status() {
  Hotkeys* hotkeys = backend_if_open();
  std::vector<ShortcutStatusRow> rows;
  for (const auto& [action, accelerator, taken, paused] : action_fields()) {
    if (!taken && !paused) continue;
    ShortcutStatusRow row{std::string(action), accelerator, false, paused};
    if (taken && !accelerator.empty()) {
      auto parsed = grabbable(accelerator);
      row.registered = parsed && hotkeys && hotkeys->is_grabbed(parsed->id());
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace pixtrove
