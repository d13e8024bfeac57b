#pragma once
// Where the Discord client listens and which presence client id is configured:
// the one rule that the presence and the settings page's probe share.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace pixtrove {

// DISCORD_INSTANCE_IPC_PATH when set and not blank, then discord-ipc-0..9 in
// $XDG_RUNTIME_DIR, in its app/com.discordapp.Discord and snap.discord folders
// (packaged clients), in $TMPDIR and in /tmp, in that order.
std::vector<std::filesystem::path> discord_ipc_candidate_paths();
// True when a candidate socket of this user accepts a connection, which is closed
// again at once without a frame.
bool discord_ipc_reachable();

// The override when its trimmed value is 17 to 20 ASCII digits (none at all when such
// a value does not fit 64 bits); otherwise the built-in id, trimmed, in decimal with an
// optional "+"; otherwise none.
std::optional<std::uint64_t> discord_client_id_from(const char* override_value, std::string_view built_in);
// From PIXTROVE_DISCORD_RPC_CLIENT_ID and the build's presence client id.
std::optional<std::uint64_t> discord_client_id();

}  // namespace pixtrove
