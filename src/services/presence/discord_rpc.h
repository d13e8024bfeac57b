#pragma once
// The rich presence shown in the user's Discord profile: when it is shown, cleared
// or refreshed, and what it says. Requests start a task and return at once; the
// socket work is in discord_ipc.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "services/presence/presence.h"

namespace pixtrove {

// request_presence_update (presence.h) records a request and, unless one runs,
// starts the one presence loop on the waiting lane; the loop serves the newest
// request until no newer one came in, so later changes replace waiting ones and
// no thread waits for a turn. Workers run one at a time, and a worker with a newer
// request behind it skips its update.
//
// One request's task, run on the calling thread: the profile refresh, then the
// worker unless a newer request has been made meanwhile.
std::uint64_t new_presence_request();
void run_presence_request(std::uint64_t request);

// A token held and no expiry known, or the expiry more than 60 s away.
bool is_signed_in_for_presence(bool has_token, std::optional<std::int64_t> expires_at_ms, std::int64_t now_ms);
// The trimmed `username`, else `preferred_username`, of the user information
// itself, else of its member `user` (JSON text); none without a non-blank name.
std::optional<std::string> presence_bio_username_of(std::string_view user_info_json);
// ECMAScript's encodeURIComponent.
std::string encode_uri_component(std::string_view text);

struct PresenceActivityInput {
  std::string site_url;
  std::string site_label;
  std::optional<std::string> profile_link;
};
// The activity as compact JSON, keys in byte order.
std::string presence_activity_json(const PresenceActivityInput& input);
// The profile link when signed in, the link is allowed and a user name is known.
std::optional<std::string> presence_profile_link(bool signed_in, bool bio_enabled,
                                                 const std::optional<std::string>& user_info_json,
                                                 std::string_view profile_base);

}  // namespace pixtrove
