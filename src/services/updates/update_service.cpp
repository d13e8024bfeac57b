/*
 * Asks the release feed about the running version, settles on one candidate and publishes the
 * outcome to the app state, the settings, the interface's events and the desktop.
 * check_for_updates drives this: it queries updater_check and then fetch_release_manifest, prefers
 * the first one's release and calls notify_once and persist_probe as the request asks. The badge
 * is later judged from the stored probe, not from the live update state. The configuration, the
 * last announced version and the notifier are process-wide, each behind its own mutex.
 */
#include "services/updates/update_service.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>

#include "core/events.h"
#include "core/http_client.h"
#include "core/logging.h"
#include "core/text.h"
#include "platform/desktop_notification.h"
#include "services/library/capture_history_store.h"
#include "services/settings/locales.h"
#include "services/settings/settings_store.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

constexpr const char* kTarget = "pixtrove_client_lib::services::update_service";
constexpr const char* kProductIdDetail = "pixtrove.anystack.productId / PIXTROVE_ANYSTACK_PRODUCT_ID";

std::mutex g_config_mutex;
UpdaterConfig g_config;

std::mutex g_notified_mutex;
// Only the latest announced version is remembered, and only in memory: a restart, or another
// version in between, lets the same one be announced again.
std::string g_last_notified_update_version;

std::mutex g_notifier_mutex;
std::function<bool(const std::string&, const std::string&)> g_notifier = [](const std::string& t, const std::string& b) {
  return platform::show_desktop_notification(t, b);
};

Result<HttpResponse> get_feed(const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.headers = {{"Accept", "application/json"}};
  request.total_timeout_ms = kApiCallTimeoutMs;
  request.max_body_bytes = kMaxFeedBytes;
  return shared_http_client().send(request);
}

std::string running_version() { return updater_config().running_version; }

void notify_once(const std::string& version) {
  const std::string t = trimmed(version);
  if (t.empty()) return;
  {
    std::lock_guard lock(g_notified_mutex);
    if (g_last_notified_update_version == t) return;
    // Recorded before anything is sent, so two checks running together announce a version once,
    // and a notification that fails is not tried again by the next check.
    g_last_notified_update_version = t;
  }
  (void)emit_app_event("updates-startup-available", nlohmann::json{{"latest", t}});
  // An unset can_install counts as able. The event above has gone out by now, so the interface is
  // told of the release even where the desktop notification is withheld.
  if (const auto can_install = updater_config().can_install; can_install && !can_install()) {
    log::debug(kTarget, "OS update notification skipped: {}", "this installation cannot install updates");
    return;
  }
  std::function<bool(const std::string&, const std::string&)> notifier;
  {
    std::lock_guard lock(g_notifier_mutex);
    // Copied so that it runs outside the lock: a slow notifier does not hold up
    // set_update_notifier.
    notifier = g_notifier;
  }
  const std::string title = interface_text("settings.updates.notificationTitle", "Update available");
  const std::string body = interface_text("settings.updates.notificationBody",
                                          "Version {{version}} is available. Open Settings → Updates to install.",
                                          {{"version", t}});
  if (!notifier(title, body)) {
    log::debug(kTarget, "OS update notification skipped: {}", "no notification server answered");
  }
}

void persist_probe(const nlohmann::json& result, const std::string& channel) {
  // A result that is an error or of another kind leaves the stored probe as it was.
  if (!result.value("ok", false) || !result.contains("kind") || !result["kind"].is_string()) return;
  const std::string kind = result["kind"].get<std::string>();
  if (kind != "uptodate" && kind != "available") return;
  LastUpdateProbe probe;
  probe.updateAvailable = kind == "available";
  if (probe.updateAvailable) probe.latestVersion = result["latestVersion"].get<std::string>();
  probe.currentVersion = result["currentVersion"].get<std::string>();
  probe.channel = channel;
  probe.checkedAt = history_time_now();
  auto& state = app_state();
  // Without a settings file the probe lives in memory only, which is enough for the badge until
  // the program ends.
  if (!state.settings_path.get()) {
    state.current_settings.update([&](AppSettings& s) { s.general.lastUpdateProbe = probe; });
    return;
  }
  auto saved = change_and_save_settings(state, [&](AppSettings& s) {
    s.general.lastUpdateProbe = probe;
    return Status{};
  });
  // A failed save is only logged; the check still gives its caller the result it found.
  if (!saved) log::warn(kTarget, "Failed to persist lastUpdateProbe: {}", saved.error().message());
}

}  // namespace

void set_updater_config(UpdaterConfig config) {
  std::lock_guard lock(g_config_mutex);
  g_config = std::move(config);
}

// Returns a copy, with the environment read again at each call: an accepted override changes only
// the copy, and a refused one leaves the configured feed address in use.
UpdaterConfig updater_config() {
  UpdaterConfig config;
  {
    std::lock_guard lock(g_config_mutex);
    config = g_config;
  }
  if (const char* value = std::getenv("PIXTROVE_UPDATE_FEED_URL"); value && *value) {
    if (auto accepted = loopback_feed_url_override(value)) {
      config.feed_url = *accepted;
    } else {
      log::warn(kTarget, "PIXTROVE_UPDATE_FEED_URL ignored: only http(s) addresses on a loopback host are accepted");
    }
  }
  return config;
}

// The function must not be empty, since notify_once calls it unchecked, and it runs on the thread
// that made the check.
void set_update_notifier(std::function<bool(const std::string&, const std::string&)> notifier) {
  std::lock_guard lock(g_notifier_mutex);
  g_notifier = std::move(notifier);
}

// The environment wins over the built-in id, but a blank value there is passed over. With neither
// set, check_for_updates ends in "missing_product_id".
std::optional<std::string> resolve_distribution_product_id() {
  if (const char* value = std::getenv("PIXTROVE_ANYSTACK_PRODUCT_ID")) {
    const std::string t = trimmed(value);
    if (!t.empty()) return t;
  }
  const std::string built = trimmed(updater_config().default_product_id);
  if (!built.empty()) return built;
  return std::nullopt;
}

ManifestProbe fetch_release_manifest(const std::string& version) {
  const auto product = resolve_distribution_product_id();
  if (!product) return {};
  auto response = get_feed(updater_config().feed_url + "/" + *product + "/" + version);
  if (!response) {
    log::debug(kTarget, "Release manifest request failed: {}", response.error().message());
    return {};
  }
  // Kept apart from a failure: the feed was reached and has nothing at this address, so
  // check_for_updates can still end in "uptodate" when updater_check failed.
  if (response->status == 404) return {ManifestOutcome::NotFound, "", ""};
  if (response->status < 200 || response->status > 299) {
    log::debug(kTarget, "Release manifest request answered status {}", response->status);
    return {};
  }
  auto release = parse_release_manifest(response->body);
  if (!release) {
    log::debug(kTarget, "Parsing the release manifest JSON failed");
    return {};
  }
  return {ManifestOutcome::Found, release->version, release->notes};
}

// Has three answers: an error, success without a record (nothing newer), and success with a newer
// record that has a package address.
Result<std::optional<FeedRecord>> updater_check(const std::string& version) {
  const UpdaterConfig config = updater_config();
  // The updater's endpoint names the built-in product; the environment does not move it.
  auto response = get_feed(config.feed_url + "/" + config.default_product_id + "/" + version);
  if (!response) return response.error();
  if (response->status == 204 || response->status == 404) return std::optional<FeedRecord>();
  if (response->status < 200 || response->status > 299) {
    return AppError::other("Update feed answered status " + std::to_string(response->status));
  }
  auto record = parse_feed_record(response->body);
  if (!record) return AppError::other("Update feed answer is not a usable release record");
  if (!is_newer_version(record->version, version)) return std::optional<FeedRecord>();
  // Asked only after the version comparison: an old record without a package is no error, just no
  // update.
  if (record->url.empty()) {
    return AppError::other("Update feed offers no https (or loopback) package for " + std::string(kPackagePlatform));
  }
  return std::optional<FeedRecord>(std::move(*record));
}

nlohmann::json update_error_result(const std::string& code, const std::string& detail) {
  return {{"ok", false}, {"code", code}, {"detail", detail}};
}

nlohmann::json run_update_check(const UpdateCheckRequest& request) { return check_for_updates(request).result; }

UpdateCheckOutcome check_for_updates(const UpdateCheckRequest& request) {
  auto& state = app_state();
  const std::string current = running_version();
  const std::string channel =
      normalize_update_channel(state.current_settings.read([](const AppSettings& s) { return s.general.updateChannel; }));
  // Returns before any request and leaves the app state and the stored probe untouched.
  if (!resolve_distribution_product_id()) return {update_error_result("missing_product_id", kProductIdDetail)};

  std::optional<std::pair<std::string, std::string>> plugin_candidate;
  std::optional<std::string> plugin_error;
  bool answered = true;
  if (auto checked = updater_check(current); !checked) {
    plugin_error = checked.error().message();
    // The client's own failures (no connection, no answer in time) are the only
    // errors of kind Http here; a failing status is an answer.
    answered = checked.error().kind() != AppError::Kind::Http;
    log::debug(kTarget, "Updater plug-in check failed: {}", *plugin_error);
  } else if (*checked) {
    plugin_candidate.emplace((*checked)->version, (*checked)->notes);
  }
  std::optional<std::pair<std::string, std::string>> manifest_candidate;
  // Asked in either case, though the answer matters only when updater_check gave no release. The
  // version is compared here because fetch_release_manifest hands it on unjudged.
  const ManifestProbe probe = fetch_release_manifest(current);
  if (probe.outcome == ManifestOutcome::Found && is_newer_version(probe.version, current)) {
    manifest_candidate.emplace(probe.version, probe.notes);
  }
  // Neither source answered: an offline check is no "up to date" and changes nothing.
  if (plugin_error && probe.outcome == ManifestOutcome::Failed) {
    return {update_error_result("check_failed", *plugin_error), answered};
  }
  // The release from updater_check wins even over a higher one in the manifest: with 1.5.0 from
  // the first and 1.6.0 from the second, 1.5.0 is offered.
  const auto& candidate = plugin_candidate ? plugin_candidate : manifest_candidate;

  nlohmann::json result;
  if (!candidate) {
    // Clears what an earlier check found, so a release the feed no longer offers does not linger
    // in the state.
    state.update_state.set(LatestUpdateInfo{"", "", false});
    state.update_available_flag.set(false);
    result = {{"ok", true}, {"kind", "uptodate"}, {"currentVersion", current}, {"channel", channel}};
  } else {
    state.update_state.set(LatestUpdateInfo{candidate->first, candidate->second, true});
    state.update_available_flag.set(true);
    if (request.notify) notify_once(candidate->first);
    result = {{"ok", true},      {"kind", "available"},          {"currentVersion", current},
              {"channel", channel}, {"latestVersion", candidate->first}, {"notes", candidate->second}};
  }
  // Stored before the event below, because a listener that asks update_badge_visible is answered
  // from the stored probe. With persist off the badge keeps following the older probe.
  if (request.persist) persist_probe(result, channel);
  (void)emit_empty_event("updates-badge-state-changed");
  return {std::move(result), true};
}

// Judged against the version running now, not against the currentVersion stored in the probe.
bool update_badge_visible() {
  const std::string current = running_version();
  return app_state().current_settings.read(
      [&](const AppSettings& s) { return update_badge_rule(s.general, current); });
}

}  // namespace pixtrove
