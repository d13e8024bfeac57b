#pragma once
// The update check: the updater's feed record and the release manifest, the outcome
// kept in the state, the stored probe and the badge, and the once-per-version notice.
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "services/updates/update_rules.h"

namespace pixtrove {

// The updater's fixed values; the app installs them at set-up from the build.
struct UpdaterConfig {
  std::string feed_url;            // no trailing slash
  std::string default_product_id;  // may be empty
  std::string pubkey_base64;       // Base64 of a minisign public-key file; empty: none built in
  std::string running_version;
  std::string bundled_changelog;   // embedded at build time
  // Whether this installation can install an update; unset: it can. A build that
  // cannot is not asked on the desktop to install.
  std::function<bool()> can_install;
};
void set_updater_config(UpdaterConfig config);
// The installed values, the feed address after the test-only loopback override
// (PIXTROVE_UPDATE_FEED_URL).
UpdaterConfig updater_config();

struct UpdateCheckRequest {
  bool persist = false;
  bool notify = false;
};

std::optional<std::string> resolve_distribution_product_id();

enum class ManifestOutcome { Found, NotFound, Failed };
struct ManifestProbe {
  ManifestOutcome outcome = ManifestOutcome::Failed;
  std::string version;
  std::string notes;
};
ManifestProbe fetch_release_manifest(const std::string& running_version);

// The updater's own check: the feed record at its endpoint, when it offers a
// version newer than `running_version`; nullopt for no update; an error text else.
Result<std::optional<FeedRecord>> updater_check(const std::string& running_version);

nlohmann::json update_error_result(const std::string& code, const std::string& detail);
nlohmann::json run_update_check(const UpdateCheckRequest& request);

// A check's answer and whether the feed answered at all: a failure with no answer
// (offline) is not mended by trying again seconds later.
struct UpdateCheckOutcome {
  nlohmann::json result;
  bool feed_answered = false;
};
UpdateCheckOutcome check_for_updates(const UpdateCheckRequest& request);

// The badge rule on the current settings and the running version.
bool update_badge_visible();

// The OS notification; replaced by tests. Returns false when it could not be shown.
void set_update_notifier(std::function<bool(const std::string& title, const std::string& body)> notifier);

}  // namespace pixtrove
