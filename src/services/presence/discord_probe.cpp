/*
 * Builds the list of places where a Discord socket may be, tries them in order, and picks the
 * presence client id from the environment or the built-in default. Each call reads the environment
 * afresh and keeps nothing, so an answer holds only for that moment.
 */
#include "services/presence/discord_probe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/utf8.h"

namespace pixtrove {
namespace {

bool socket_accepts(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& native = path.native();
  // Leaves room for the NUL that the copy below includes.
  if (native.empty() || native.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, native.c_str(), native.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

std::vector<std::filesystem::path> discord_ipc_candidate_paths() {
  std::vector<std::filesystem::path> paths;
  if (const char* instance = std::getenv("DISCORD_INSTANCE_IPC_PATH")) {
    std::string_view trimmed = trim_unicode_white_space(instance);
    if (!trimmed.empty()) paths.emplace_back(std::string(trimmed));
  }
  std::vector<std::filesystem::path> folders;
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(name);
    // An empty variable is skipped, as it would yield a path relative to the working directory.
    if (value && *value) folders.emplace_back(value);
  }
  folders.emplace_back("/tmp");
  for (const auto& folder : folders) {
    for (int i = 0; i <= 9; ++i) paths.push_back(folder / ("discord-ipc-" + std::to_string(i)));
  }
  return paths;
}

bool discord_ipc_reachable() {
  for (const auto& path : discord_ipc_candidate_paths()) {
    if (socket_accepts(path)) return true;
  }
  return false;
}

std::optional<std::uint64_t> presence_client_id_from(const char* override_value) {
  if (override_value) {
    std::string_view trimmed = trim_unicode_white_space(override_value);
    // Twenty digits can still exceed 64 bits, hence the overflow test in the loop.
    bool digits = trimmed.size() >= 17 && trimmed.size() <= 20 &&
                  trimmed.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) {
      std::uint64_t value = 0;
      for (char c : trimmed) {
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying. For 18446744073709551616 the last step has value
        // 1844674407370955161 and digit 6; the limit is 1844674407370955160, so there is no id.
        // With a final 5 the limit is one higher and the value passes.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
      }
      return value;
    }
  }
  return kDefaultPresenceClientId;
}

std::optional<std::uint64_t> presence_client_id() {
  return presence_client_id_from(std::getenv("PIXTROVE_DISCORD_RPC_CLIENT_ID"));
}

}  // namespace pixtrove
