/*
 * Answers a page's update questions: run a check, show the badge, describe the running build and
 * the latest known release, start or cancel an install. The handlers keep no state themselves. The
 * context answer joins the stored update state with the running configuration and starts no check.
 */
#include <nlohmann/json.hpp>

#include "app/command_registry.h"
#include "services/updates/update_install.h"
#include "services/updates/update_service.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

using json = nlohmann::json;

Result<json> updates_check_command(const CommandContext&, const json&) {
  return run_update_check({.persist = true, .notify = false});
}

Result<json> updates_badge_state_command(const CommandContext&, const json&) {
  const bool show = update_badge_visible();
  // Both keys carry one value read once, so they cannot disagree.
  return json{{"show", show}, {"hasBadge", show}};
}

Result<json> updates_get_context_command(const CommandContext&, const json&) {
  // While no update state is stored, a default LatestUpdateInfo stands in, so hasUpdate, version
  // and notes are present in the answer all the same.
  const LatestUpdateInfo info = app_state().update_state.get().value_or(LatestUpdateInfo{});
  const UpdaterConfig config = updater_config();
  const auto product = resolve_distribution_product_id();
  const auto refusal = running_install_refusal();
  // installRefusal is null when there is no refusal. updateServerUrl is the feed URL, a slash and
  // the product id, or empty when no id resolves.
  return json{{"currentVersion", config.running_version},
              {"isPackaged", installed_from_package()},
              {"installRefusal", refusal ? json(*refusal) : json(nullptr)},
              {"platform", "linux"},
              {"updateServerUrl", product ? config.feed_url + "/" + *product : ""},
              {"bundledChangelog", bundled_changelog()},
              {"hasUpdate", info.available},
              {"version", info.version},
              {"notes", info.notes}};
}

Result<json> updates_download_install_command(const CommandContext&, const json&) {
  return updates_download_install();
}

Result<json> updates_download_cancel_command(const CommandContext&, const json&) {
  // ok is true in either case; whether something was cancelled is told by the second key.
  return json{{"ok", true}, {"cancelled", cancel_update_install()}};
}

}  // namespace

void register_updates_commands() {
  register_command_handler("updates_check", CommandHandler(updates_check_command));
  register_command_handler("updates_badge_state", CommandHandler(updates_badge_state_command));
  register_command_handler("updates_get_context", CommandHandler(updates_get_context_command));
  register_command_handler("updates_download_install", CommandHandler(updates_download_install_command));
  register_command_handler("updates_download_cancel", CommandHandler(updates_download_cancel_command));
}

}  // namespace pixtrove
