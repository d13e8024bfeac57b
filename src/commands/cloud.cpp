#include <nlohmann/json.hpp>

#include "app/command_registry.h"
#include "core/logging.h"
#include "services/cloud/capture_sync.h"
#include "services/cloud/cloud_api.h"
#include "services/cloud/cloud_download.h"
#include "services/cloud/transfer_queue.h"

namespace pixtrove {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A missing session is "no_client"; anything else answers its own text.
ordered_json failure_answer(const AppError& e) {
  if (is_missing_session_error(e)) return ordered_json{{"ok", false}, {"error", "no_client"}};
  // The page shows the user a sentence for it; the text itself is for the log.
  log::warn("pixtrove::cloud", "cloud request failed: {}", e.message());
  return ordered_json{{"ok", false}, {"error", e.message()}};
}

ordered_json api_answer(Result<json> outcome) {
  if (outcome) return ordered_json{{"ok", true}, {"data", std::move(*outcome)}};
  return failure_answer(outcome.error());
}

Result<ordered_json> desktop_api_profile_command(const CommandContext&, const json&) {
  return api_answer(desktop_api_profile());
}

Result<ordered_json> desktop_api_uploads_command(const CommandContext&, const json& args) {
  return api_answer(desktop_api_uploads(args.value("opts", json())));
}

Result<ordered_json> desktop_api_analytics_command(const CommandContext&, const json& args) {
  auto it = args.find("period");
  std::optional<std::string> period;
  if (it != args.end() && it->is_string()) period = it->get<std::string>();
  return api_answer(desktop_api_analytics(period));
}

// Queued with the other transfers and answered when it ends, so a download waiting
// its turn holds no thread; cancelled by its media address.
void desktop_api_download_cloud_media(const CommandContext&, const json& args, CommandReply reply) {
  json opts = args.value("opts", json());
  const std::string key = read_cloud_download_item(opts).media_url;
  start_transfer(
      key,
      [opts = std::move(opts), reply] {
        auto downloaded = cloud_download_file(opts);
        reply(downloaded ? ordered_json(std::move(*downloaded)) : failure_answer(downloaded.error()));
      },
      [reply](const AppError& why) { reply(failure_answer(why)); });
}

Result<ordered_json> captures_sync_status_command(const CommandContext&, const json&) {
  return captures_sync_status();
}

Result<ordered_json> captures_sync_run_command(const CommandContext&, const json& args) {
  return captures_sync_run(args.value("direction", json()));
}

Result<ordered_json> captures_sync_cancel_command(const CommandContext&, const json&) {
  return ordered_json{{"ok", true}, {"cancelled", cancel_capture_sync()}};
}

// The key is what the transfer was started with: a capture's path or a cloud item's
// media address.
Result<ordered_json> captures_transfer_cancel_command(const CommandContext&, const json& args) {
  const std::size_t cancelled = cancel_transfers(args.value("key", std::string()));
  return ordered_json{{"ok", true}, {"cancelled", cancelled}};
}

}  // namespace

void register_cloud_commands() {
  register_command_handler("desktop_api_profile", OrderedCommandHandler(desktop_api_profile_command));
  register_command_handler("desktop_api_uploads", OrderedCommandHandler(desktop_api_uploads_command));
  register_command_handler("desktop_api_analytics", OrderedCommandHandler(desktop_api_analytics_command));
  register_command_deferred_handler("desktop_api_download_cloud_media", desktop_api_download_cloud_media);
  register_command_handler("captures_sync_status", OrderedCommandHandler(captures_sync_status_command));
  register_command_handler("captures_sync_run", OrderedCommandHandler(captures_sync_run_command));
  register_command_handler("captures_sync_cancel", OrderedCommandHandler(captures_sync_cancel_command));
  register_command_handler("captures_transfer_cancel", OrderedCommandHandler(captures_transfer_cancel_command));
}

}  // namespace pixtrove
