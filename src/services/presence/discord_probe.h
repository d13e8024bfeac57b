#pragma once
// Whether Discord rich presence could work: is a Discord client listening on its
// local IPC socket, and is a presence client id configured. Opens nothing that
// stays open and touches no presence state.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace pixtrove {

// Built-in presence client id, used unless PIXTROVE_DISCORD_RPC_CLIENT_ID overrides it.
inline constexpr std::uint64_t kDefaultPresenceClientId = 1187654321098765432ULL;

// DISCORD_INSTANCE_IPC_PATH when set, then discord-ipc-0..9 in $XDG_RUNTIME_DIR,
// $TMPDIR and /tmp, in that order.
std::vector<std::filesystem::path> discord_ipc_candidate_paths();
// True when one of the candidate sockets accepts a connection, which is closed again
// at once without a handshake.
bool discord_ipc_reachable();

// The override when its trimmed value is 17 to 20 ASCII digits (none when such a
// value does not fit 64 bits); otherwise the built-in id.
std::optional<std::uint64_t> presence_client_id_from(const char* override_value);
std::optional<std::uint64_t> presence_client_id();

}  // namespace pixtrove
