#include "services/presence/discord_rpc.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

#include "build_info.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "services/account/oauth_client.h"
#include "services/account/oauth_config.h"
#include "services/account/session_refresh.h"
#include "services/account/session_store.h"
#include "services/presence/discord_ipc.h"
#include "services/presence/discord_probe.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

using json = nlohmann::json;

constexpr const char* kTarget = "pixtrove_client_lib::services::discord_rpc";
constexpr std::int64_t kPresenceSignedInMarginMs = 60'000;

std::atomic<std::uint64_t> g_latest_request{0};
std::mutex g_worker_mutex;
std::atomic<bool> g_worker_active{false};

std::optional<std::string> name_of(const json& value) {
  if (!value.is_object()) return std::nullopt;
  for (const char* key : {"username", "preferred_username"}) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) continue;
    std::string_view name = trim_unicode_white_space(it->get_ref<const std::string&>());
    if (!name.empty()) return std::string(name);
  }
  return std::nullopt;
}

struct PresenceFacts {
  bool bio_enabled = false;
  bool enabled = false;
  bool signed_in = false;
  std::optional<std::string> user_info;
  std::optional<std::string> access_token;
};

PresenceFacts read_facts() {
  auto& state = app_state();
  PresenceFacts facts;
  state.current_settings.read([&](const AppSettings& s) {
    facts.enabled = s.general.discordRpcEnabled;
    facts.bio_enabled = s.general.discordRpcBioEnabled;
  });
  facts.access_token = state.session_access_token.get();
  facts.signed_in =
      is_signed_in_for_presence(facts.access_token.has_value(), state.session_expires_at.get(), session_now_ms());
  facts.user_info = state.session_user_info.get();
  return facts;
}

// Fetches the desktop profile when the profile link needs a user name that the
// user information lacks; the merged information is kept in memory and on disk.
void refresh_profile_for_presence() {
  const PresenceFacts facts = read_facts();
  if (!facts.bio_enabled || !facts.signed_in || !facts.access_token) return;
  if (facts.user_info && presence_bio_username_of(*facts.user_info)) return;
  auto profile = fetch_desktop_profile(oauth_base_url(), *facts.access_token);
  if (!profile) return;
  auto& state = app_state();
  const std::string merged = merge_desktop_profile(state.session_user_info.get(), *profile);
  if (!presence_bio_username_of(merged)) return;
  state.session_user_info.set(merged);
  (void)update_stored_session([&](std::optional<StoredSession> stored) {
    if (stored) stored->user_info = merged;
    return stored;
  });
}

// Sends the activity over the stored connection; nothing when none is stored.
DiscordIpcStatus build_presence_activity(const PresenceFacts& facts) {
  if (!presence_connection_client_id()) return std::nullopt;
  PresenceActivityInput input{PIXTROVE_PRESENCE_SITE_URL, PIXTROVE_PRESENCE_SITE_LABEL,
                              presence_profile_link(facts.signed_in, facts.bio_enabled, facts.user_info,
                                                    PIXTROVE_PRESENCE_PROFILE_BASE)};
  log::debug(kTarget, "[discord-rpc] SET_ACTIVITY bio={}", input.profile_link.value_or("(none)"));
  return discord_set_activity(presence_activity_json(input));
}

void presence_worker() {
  const PresenceFacts facts = read_facts();
  const auto client_id = discord_client_id();
  if (!client_id || !facts.enabled || !discord_ipc_reachable()) {
    clear_presence_on_exit();
    return;
  }
  const std::string client_id_text = std::to_string(*client_id);
  DiscordIpcStatus failed;
  if (presence_connection_client_id() != client_id_text) {
    // A connection made for another client id gets a null activity and is closed.
    clear_presence_on_exit();
    failed = discord_ipc_handshake(client_id_text);
  }
  if (!failed) failed = build_presence_activity(facts);
  if (failed) {
    log::warn(kTarget, "[discord-rpc] login/setActivity failed: {}", failed->message());
    clear_presence_on_exit();
  }
}

// Runs the newest request until none newer came in meanwhile; one such loop at a
// time, so presence work never waits in a queue of threads.
void presence_loop() {
  for (;;) {
    const std::uint64_t request = g_latest_request.load();
    run_presence_request(request);
    if (g_latest_request.load() != request) continue;
    g_worker_active = false;
    // A request made before the flag went down found the loop running and left
    // the work to it: take the loop back unless another caller already did.
    if (g_latest_request.load() == request || g_worker_active.exchange(true)) return;
  }
}

}  // namespace

void request_presence_update() {
  (void)new_presence_request();
  // A refused worker leaves the way open for the next request to start one.
  if (!g_worker_active.exchange(true) && !runtime::spawn_waiting(presence_loop)) g_worker_active = false;
}

std::uint64_t new_presence_request() { return ++g_latest_request; }

void run_presence_request(std::uint64_t request) {
  // The newest request wins: a newer one made meanwhile does the whole update.
  const auto superseded = [request] { return g_latest_request.load() != request; };
  if (superseded()) return;
  refresh_profile_for_presence();
  std::lock_guard lock(g_worker_mutex);
  if (superseded()) return;
  presence_worker();
}

bool is_signed_in_for_presence(bool has_token, std::optional<std::int64_t> expires_at_ms, std::int64_t now_ms) {
  if (!has_token) return false;
  return !expires_at_ms || now_ms < *expires_at_ms - kPresenceSignedInMarginMs;
}

std::optional<std::string> presence_bio_username_of(std::string_view user_info_json) {
  const json info = json::parse(user_info_json, nullptr, false);
  if (auto name = name_of(info)) return name;
  if (info.is_object()) {
    if (auto it = info.find("user"); it != info.end()) return name_of(*it);
  }
  return std::nullopt;
}

std::string encode_uri_component(std::string_view text) {
  static constexpr std::string_view kKept = "!'()*-._~";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 0xF]};
    }
  }
  return out;
}

std::string presence_activity_json(const PresenceActivityInput& input) {
  json activity{
      {"assets", {{"large_image", "pixtrove_logo"}, {"large_text", input.site_label}}},
      {"details", "quick snap, quick share"},
      {"details_url", input.site_url},
      {"instance", true},
      {"type", 0},
  };
  if (input.profile_link) {
    activity["state"] = "Visit my pixtrove Bio";
    activity["state_url"] = *input.profile_link;
  }
  return activity.dump();
}

std::optional<std::string> presence_profile_link(bool signed_in, bool bio_enabled,
                                                 const std::optional<std::string>& user_info_json,
                                                 std::string_view profile_base) {
  if (!signed_in || !bio_enabled || !user_info_json) return std::nullopt;
  auto name = presence_bio_username_of(*user_info_json);
  if (!name) return std::nullopt;
  return std::string(profile_base) + encode_uri_component(*name);
}

}  // namespace pixtrove
