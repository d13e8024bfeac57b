#include "app/setup.h"

#include <QWidget>
#include <fcntl.h>
#include <stdio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string_view>
#include <utility>

#include "app/clock.h"
#include "app/deep_links.h"
#include "app/main_window.h"
#include "app/process_arguments.h"
#include "app/startup_reveal.h"
#include "app/startup_sweep.h"
#include "app/tray.h"
#include "app/window_events.h"
#include "core/data_dir.h"
#include "core/http_client.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/set_aside.h"
#include "core/text.h"
#include "core/user_key.h"
#include "core/utc_time.h"
#include "core/utf8.h"
#include "model/http_proxy_settings.h"
#include "platform/atomic_file.h"
#include "platform/autostart.h"
#include "platform/desktop_notification.h"
#include "platform/heap_pages.h"
#include "platform/known_folders.h"
#include "services/backup/backup_retention.h"
#include "services/capture/file_exists_prompt.h"
#include "services/backup/import_commit.h"
#include "services/library/own_captures.h"
#include "services/library/backup_set_folders.h"
#include "services/library/own_captures_seed.h"
#include "services/library/capture_deletion.h"
#include "services/library/capture_history_store.h"
#include "services/library/capture_library.h"
#include "services/cloud/cloud_upload.h"
#include "services/encoding/ffmpeg_locator.h"
#include "services/encoding/video_encoder_args.h"
#include "services/account/oauth_client.h"
#include "services/account/oauth_config.h"
#include "services/presence/presence.h"
#include "services/settings/locales.h"
#include "services/settings/settings_side_effects.h"
#include "services/settings/settings_store.h"
#include "services/settings/shortcut_service.h"
#include "services/library/thumbnail_cache.h"
#include "services/updates/update_scheduler.h"
#include "services/updates/update_service.h"
#include "app/update_hooks.h"
#include "shell/scopes.h"
#include "shell/window_ops.h"
#include "state/app_state.h"
#include "windows/capture_preview_window.h"
#include "windows/monitor_picker_window.h"
#include "windows/region_overlay_window.h"

namespace pixtrove {
namespace {

constexpr const char* kTarget = "pixtrove_client_lib";
// The start-up token refresh, all its attempts together, never holds the start longer.
constexpr std::chrono::seconds kStartupRefreshCap{10};

std::atomic<bool> g_update_tasks_started{false};

// A store that stops the start is named in the message, so the user knows which file.
AppError naming_store(const AppError& error, const std::filesystem::path& file) {
  const std::string text = error.message();
  if (text.find(file.string()) != std::string::npos) return error;
  return AppError::other(text + " (" + file.string() + ")");
}

// Temporary files of writes that a kill interrupted; no writer runs yet.
void remove_interrupted_writes(const std::filesystem::path& data_dir) {
  for (const char* store : {"settings.json", "capture-history.json", "oauth-session.json", kThumbnailCacheFileName,
                            shell::kPersistedScopeFile, kUserKeyFileName, kOwnCapturesFileName, kBackupSetFoldersFileName, kImportJournalName,
                            kStagedSettingsName, kStagedHistoryName}) {
    if (const auto removed = platform::remove_stale_temporaries(data_dir / store)) {
      log::info(kTarget, "Removed {} unfinished temporary file(s) of {}", removed, store);
    }
  }
}

// Each run's records also go to a file of its own in the data directory; when that
// cannot be, this run logs to the terminal only and says so once.
void open_run_log_file_in(const std::filesystem::path& data_dir) {
  const auto folder = data_dir / "logs";
  if (!log::open_run_log_file(folder)) {
    log::warn(kTarget,
              "This run writes no log file: {} is no folder of ours that can be written (a link is never followed)",
              path_to_text(folder));
  }
}

void install_owned_hooks() {
  install_settings_hook(SettingsHook::ApplyTray, apply_tray);
  install_settings_hook(SettingsHook::RequestPresenceUpdate, request_presence_update);
  install_settings_hook(SettingsHook::PruneBackupsAndLogs, prune_backups_and_logs);
  install_capture_feedback();
  install_library_hooks();
  install_cloud_hooks();
  install_presence_hooks();
  // Brought forward for signing in and for every question the back end asks: a
  // window hidden to the tray or minimised would keep the question out of sight.
  const auto bring_main_window_forward = [] {
    runtime::run_on_main_and_wait([] {
      if (QWidget* window = main_window()) shell::restore_show_and_focus(window);
    });
  };
  set_focus_main_window_hook(bring_main_window_forward);
  set_file_exists_prompt_raiser(bring_main_window_forward);
}

// The tray comes with the side effects: once, since the page's first calls wait
// for this set-up on the main thread.
void apply_settings_at_start(const AppSettings& opened) {
  reregister_shortcuts();
  rebuild_http_client(proxy_settings_from(opened.general));
  apply_settings_side_effects();
}

// A damaged store ends the start before any window shows, so the user is told on
// the desktop which file and why; the file itself stays as it is.
AppError store_stops_start(const std::filesystem::path& file, AppError error) {
  log::error(kTarget, "{} stops the start: {}", path_to_text(file), error.message());
  const std::string title = interface_text("app.startFailedTitle", "Pixtrove could not start");
  const std::string body = interface_text(
      "app.startFailedBody",
      "This file could not be read: {{path}}\nIt was left as it is. Move it away or repair it, then start Pixtrove "
      "again. The log has the details.",
      {{"path", path_to_text(file)}});
  if (!platform::show_desktop_notification(title, body)) {
    log::warn(kTarget, "could not show the start failure as a desktop notification");
  }
  return error;
}

// The notice of a set-aside history says which it was; the reader's own error is
// for the log.
std::pair<const char*, const char*> set_aside_body(HistoryDamage damage) {
  if (damage == HistoryDamage::TooLarge) {
    return {"app.historyTooLargeBody",
            "The capture history was too large to open. It was kept as {{path}}, and Pixtrove started with an empty "
            "history."};
  }
  return {"app.historyDamagedBody",
          "The capture history was damaged. It was kept as {{path}}, and Pixtrove started with an empty history."};
}

// A damaged or too large history would stop every start: it is set aside beside the
// store under a name that says which, this start goes on with an empty one, and the
// desktop says where the old one is. The settings just read are not in place yet, so
// their language is given.
Result<CaptureHistoryStore> start_without_damaged_history(const std::filesystem::path& file, const AppError& error,
                                                          HistoryDamage damage, std::string_view language) {
  const auto reason = damage == HistoryDamage::TooLarge ? SetAsideReason::TooLarge : SetAsideReason::Damaged;
  auto kept = set_aside_file(file, reason);
  if (!kept) {
    log::error(kTarget, "The capture history could not be set aside: {}", kept.error().message());
    return error;
  }
  log::warn(kTarget, "The capture history {} could not be read ({}); it was kept as {} and this start begins empty",
            path_to_text(file), error.message(), path_to_text(*kept));
  const auto [body_key, body_fallback] = set_aside_body(damage);
  const std::string title =
      interface_text_for(language, "app.historySetAsideTitle", "Pixtrove started with an empty capture history");
  const std::string body = interface_text_for(language, body_key, body_fallback, {{"path", path_to_text(*kept)}});
  // The start does not wait for the notification server.
  runtime::spawn([title, body] {
    if (!platform::show_desktop_notification(title, body)) {
      log::warn(kTarget, "could not show the set-aside history as a desktop notification");
    }
  });
  return CaptureHistoryStore{};
}

// A store that an earlier version never seeded, or one set aside as damaged, is
// seeded from the history, so the captures made before keep being the app's own.
// Only the save folders the user has count: the record of those a backup set has
// its file by then. The history cell is not set yet: the store sheds by the history
// read here.
void open_own_captures(const AppSettings& settings, const CaptureHistoryStore& history) {
  const auto seed = [&] {
    const auto folders = save_folders_of(settings, platform::known_folder(platform::KnownFolder::Pictures),
                                         platform::known_folder(platform::KnownFolder::Videos),
                                         folders_set_by_backup(settings));
    return own_captures_to_seed(history, folders);
  };
  const auto opening = open_own_captures_at_start(seed, paths_named_by(history));
  if (opening.unreadable) log::warn(kTarget, "The own captures store is left as it is this run");
}

// The scopes follow the settings of this start: a folder the settings no longer
// name is not kept from an earlier one.
void allow_folders_in_scopes() {
  std::vector<std::filesystem::path> folders;
  if (auto dir = resolve_data_dir()) folders.push_back(*dir);
  const AppSettings s = app_state().current_settings.read([](const AppSettings& v) { return clone_app_settings(v); });
  std::vector<std::string> saved;
  if (s.capture.saveLocationMode == "custom") saved.push_back(trimmed(s.capture.customSavePath));
  saved.push_back(trimmed(s.video.customSavePath));
  saved.push_back(trimmed(s.videoEvidence.customSavePath));
  for (const auto& folder : saved) {
    if (!folder.empty()) folders.emplace_back(folder);
  }
  for (const auto& refused : shell::set_settings_folders_in_scopes(folders)) {
    log::warn(kTarget, "Not allowing {} in the file scopes", refused.string());
  }
}

void prepare_ffmpeg() {
  if (auto sidecar = find_ffmpeg_sidecar()) {
    log::info(kTarget, "Using bundled FFmpeg sidecar: {}", sidecar->string());
    store_ffmpeg_sidecar(*sidecar);
  }
}

// The refresh runs on the runtime; the main thread waits for it at most the cap.
// Running out counts as a transient failure, so the stored session is kept.
Result<RefreshedTokens> refresh_at_start(const std::string& refresh_token) {
  auto promise = std::make_shared<std::promise<Result<RefreshedTokens>>>();
  auto future = promise->get_future();
  runtime::spawn_waiting([promise, base = oauth_base_url(), refresh_token] {
    promise->set_value(refresh_tokens(base, refresh_token));
  });
  if (future.wait_for(kStartupRefreshCap) != std::future_status::ready) {
    return AppError::other("Token refresh timed out at start-up");
  }
  return future.get();
}

// Which session the start keeps, after refreshing one that expires soon. Only an
// answer that shows the session invalid signs the user out; any other failure
// (transient, or an answer that cannot be read) keeps the stored session.
std::optional<StoredSession> session_to_keep() {
  auto loaded = load_session();
  if (!loaded) {
    log::warn(kTarget, "Failed to load stored session: {}", loaded.error().message());
    return std::nullopt;
  }
  if (!loaded->has_value()) return std::nullopt;
  StoredSession session = **loaded;
  if (token_valid_at(session.expires_at, session_now_ms())) return session;
  if (session.refresh_token.empty()) {
    log::info(kTarget, "Stored session expired and no refresh token available");
    (void)clear_session_storage();
    return std::nullopt;
  }
  auto refreshed = refresh_at_start(session.refresh_token);
  if (refreshed) {
    StoredSession renewed{refreshed->access_token, refreshed->refresh_token, refreshed->expires_at,
                          session.user_info};
    note_tokens_obtained();
    if (auto saved = save_session(renewed); !saved) {
      log::warn(kTarget, "Failed to persist refreshed session: {}", saved.error().message());
    }
    return renewed;
  }
  const std::string text = refreshed.error().message();
  if (!is_session_invalid_error(refreshed.error())) {
    log::warn(kTarget, "Startup token refresh deferred (transient): {} - keeping stored session", text);
    return session;
  }
  log::warn(kTarget, "Startup token refresh failed: {} - forcing re-login", text);
  (void)clear_session_storage();
  return std::nullopt;
}

void startup_profile_refresh(const std::string& access_token) {
  auto profile = fetch_desktop_profile(oauth_base_url(), access_token);
  if (!profile) {
    log::warn(kTarget, "Startup profile fetch failed: {}", profile.error().message());
    return;
  }
  auto& state = app_state();
  const std::string merged = merge_desktop_profile(state.session_user_info.get(), *profile);
  state.session_user_info.set(merged);
  (void)update_stored_session([&](std::optional<StoredSession> stored) {
    if (stored) stored->user_info = merged;
    return stored;
  });
  request_presence_update();
}

void restore_session() {
  auto session = session_to_keep();
  if (!session) return;
  auto& state = app_state();
  state.session_access_token.set(session->access_token);
  state.session_expires_at.set(session->expires_at);
  state.session_user_info.set(session->user_info);
  runtime::spawn_waiting([token = session->access_token] { startup_profile_refresh(token); });
  schedule_session_refresh(0);
  spawn_periodic_session_refresh();
}

void precreate_capture_windows() {
  runtime::spawn([] {
    if (auto made = precreate_region_overlay(); !made) {
      log::warn(kTarget, "Region overlay prewarm failed: {}", made.error().message());
    }
    if (auto made = precreate_monitor_picker(); !made) {
      log::warn(kTarget, "Monitor picker prewarm failed: {}", made.error().message());
    }
  });
}

// The encoder probe's FFmpeg run and the capture windows' pages each take a
// processor for a good while: they wait until the main window is on screen, so the
// main page's boot has the machine. A recording start waits for the probe itself,
// and a capture opened before then makes its window on the spot.
void start_work_after_reveal() {
  after_startup_reveal([] {
    runtime::spawn_waiting([] { (void)probe_hardware_encoder(); });
    precreate_capture_windows();
  });
}

// What a burst of commands freed goes back to the system once it is over, instead
// of staying with the heap for the rest of the run.
constexpr std::chrono::seconds kHeapReturnPeriod{20};

void return_free_heap_periodically() {
  static const auto timer = runtime::run_every(kHeapReturnPeriod, platform::return_free_heap_pages);
  (void)timer;
}

void restore_main_window_bounds() {
  QWidget* window = main_window();
  if (!window) return;
  const GeneralSettings general =
      app_state().current_settings.read([](const AppSettings& s) { return clone_general_settings(s.general); });
  const auto plan = plan_bounds_restore(general, shell::monitor_rects_physical());
  if (plan.move_to) shell::move_outer_physical(window, *plan.move_to);
  if (plan.center) shell::center_on_screen(window);
  if (plan.resize_to) shell::resize_outer_physical(window, *plan.resize_to);
}

// The stored probe shows the badge before any check has run; the offer itself
// (update_state) stays empty until a check completes.
void restore_update_state() {
  install_update_hooks();
  if (update_badge_visible()) app_state().update_available_flag.set(true);
}

void start_update_tasks_once() {
  if (g_update_tasks_started.exchange(true)) return;
  spawn_startup_update_probe();
  spawn_periodic_update_check();
}

}  // namespace

BoundsRestorePlan plan_bounds_restore(const GeneralSettings& general, const std::vector<QRect>& monitors) {
  BoundsRestorePlan plan;
  if (!(general.rememberWindowPosition || general.rememberWindowSize) || !general.windowBounds) return plan;
  const WindowBounds& b = *general.windowBounds;
  if (general.rememberWindowPosition) {
    const bool on_a_monitor = std::any_of(monitors.begin(), monitors.end(), [&](const QRect& m) {
      const std::int64_t x = b.x, y = b.y;
      return x >= m.x() && x < std::int64_t{m.x()} + m.width() && y >= m.y() && y < std::int64_t{m.y()} + m.height();
    });
    if (on_a_monitor) plan.move_to = QPoint(b.x, b.y);
    else plan.center = true;
  }
  if (general.rememberWindowSize) plan.resize_to = QSize(static_cast<int>(b.width), static_cast<int>(b.height));
  return plan;
}

Status run_setup() {
  install_lifecycle_hooks();
  install_owned_hooks();

  auto dir = resolve_data_dir();
  if (!dir) return dir.error();
  // With a file in its place every store would read as empty and every save fail later.
  if (std::error_code ec; std::filesystem::exists(*dir, ec) && !std::filesystem::is_directory(*dir, ec)) {
    return AppError::other("The data directory " + path_to_text(*dir) + " is not a folder");
  }
  open_run_log_file_in(*dir);
  const auto settings_path = *dir / "settings.json";
  auto dir_again = resolve_data_dir();
  if (!dir_again) return dir_again.error();
  const auto history_path = *dir_again / "capture-history.json";
  auto& state = app_state();
  state.settings_path.set(settings_path);
  state.capture_history_path.set(history_path);
  set_own_captures_file(*dir / kOwnCapturesFileName);
  set_backup_set_folders_file(*dir / kBackupSetFoldersFileName);

  remove_interrupted_writes(*dir);
  // Before the stores are read: an import cut short is finished or dropped whole.
  finish_interrupted_import(*dir);
  (void)platform::remove_stale_temporaries(platform::autostart_entry_path());
  auto settings = open_settings_store_blocking(settings_path);
  if (!settings) return naming_store(store_stops_start(settings_path, settings.error()), settings_path);
  auto history = open_capture_history_blocking(history_path);
  // Only damage sets the history aside; one that cannot be read for a reason that
  // may pass stops the start untouched, as a damaged settings file does.
  if (std::error_code ec; !history && std::filesystem::exists(std::filesystem::symlink_status(history_path, ec))) {
    if (const auto damage = capture_history_damage(history_path, history.error())) {
      history = start_without_damaged_history(history_path, history.error(), *damage, settings->general.locale);
    }
  }
  if (!history) return naming_store(store_stops_start(history_path, history.error()), history_path);
  open_own_captures(*settings, *history);
  state.current_settings.set(clone_app_settings(*settings));
  state.history_entries.set(std::move(*history));

  apply_settings_at_start(*settings);
  allow_folders_in_scopes();
  prepare_ffmpeg();
  restore_session();
  start_work_after_reveal();
  handle_startup_deep_links(process_arguments());
  listen_for_deep_link_events();
  restore_main_window_bounds();
  restore_update_state();
  start_update_tasks_once();
  request_presence_update();
  after_startup_reveal(spawn_startup_sweep);
  return_free_heap_periodically();
  return Status::success();
}

void ensure_setup() {
  static bool started = false;
  if (started) return;
  started = true;
  setup_app();
}

void setup_app() {
  const Status done = run_setup();
  if (done) return;
  // The text names files, whose names may hold line breaks of their own.
  std::fprintf(stderr, "error while running Pixtrove: %s\n", escape_control_characters(done.error().message()).c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace pixtrove
