#include "services/presence/discord_probe.h"

#include <cstdlib>
#include <string>

#include "build_info.h"
#include "core/utf8.h"
#include "services/presence/discord_ipc.h"

namespace pixtrove {
namespace {

// Decimal digits only, within 64 bits.
std::optional<std::uint64_t> read_u64(std::string_view digits) {
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::vector<std::filesystem::path> discord_ipc_candidate_paths() {
  std::vector<std::filesystem::path> paths;
  if (const char* instance = std::getenv("DISCORD_INSTANCE_IPC_PATH")) {
    std::string_view trimmed = trim_unicode_white_space(instance);
    if (!trimmed.empty()) paths.emplace_back(std::string(trimmed));
  }
  std::vector<std::filesystem::path> folders;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) {
    folders.emplace_back(runtime);
    folders.push_back(std::filesystem::path(runtime) / "app" / "com.discordapp.Discord");
    folders.push_back(std::filesystem::path(runtime) / "snap.discord");
  }
  const char* tmp = std::getenv("TMPDIR");
  if (tmp && *tmp) folders.emplace_back(tmp);
  folders.emplace_back("/tmp");
  for (const auto& folder : folders) {
    for (int i = 0; i <= 9; ++i) paths.push_back(folder / ("discord-ipc-" + std::to_string(i)));
  }
  return paths;
}

bool discord_ipc_reachable() { return discord_ipc_connect().has_value(); }

std::optional<std::uint64_t> discord_client_id_from(const char* override_value, std::string_view built_in) {
  if (override_value) {
    std::string_view trimmed = trim_unicode_white_space(override_value);
    const bool id_form = trimmed.size() >= 17 && trimmed.size() <= 20 &&
                         trimmed.find_first_not_of("0123456789") == std::string_view::npos;
    if (id_form) return read_u64(trimmed);  // too large: no id at all
  }
  std::string_view fallback = trim_unicode_white_space(built_in);
  if (!fallback.empty() && fallback.front() == '+') fallback.remove_prefix(1);
  return read_u64(fallback);
}

std::optional<std::uint64_t> discord_client_id() {
  return discord_client_id_from(std::getenv("PIXTROVE_DISCORD_RPC_CLIENT_ID"), PIXTROVE_DISCORD_CLIENT_ID);
}

}  // namespace pixtrove
