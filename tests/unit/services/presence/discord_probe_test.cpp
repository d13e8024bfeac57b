/*
 * Checks where the Discord probe looks for a socket, when it reports a client as reachable, and
 * which client id an override yields. The first two depend on environment variables, so those
 * tests create an EnvGuard before changing any and get the old values back however they end.
 * Reachability is tried against a real listener bound inside temporary folders. The client id test
 * passes its values directly and touches no environment.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "services/presence/discord_probe.h"
#include "unit/temp_dir.h"

namespace {

// A listening Unix socket standing in for the Discord client.
class ListeningSocket {
 public:
  explicit ListeningSocket(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the last byte is never written, so the path stays terminated
    // even when it is cut to fit.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  // Closing ends the listening but does not unlink the socket file, which the reachability test
  // relies on.
  ~ListeningSocket() { ::close(fd_); }

 private:
  int fd_;
};

class EnvGuard {
 public:
  // Values are copied into strings because a later setenv may invalidate the pointer getenv
  // returned.
  EnvGuard() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      // A variable that was unset is removed again rather than set to an empty string.
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"XDG_RUNTIME_DIR", "TMPDIR", "DISCORD_INSTANCE_IPC_PATH"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace

TEST(DiscordProbe, candidate_sockets_in_search_order) {
  EnvGuard env;
  ::setenv("DISCORD_INSTANCE_IPC_PATH", "  /run/custom-ipc ", 1);
  ::setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
  ::unsetenv("TMPDIR");
  auto paths = pixtrove::discord_ipc_candidate_paths();
  // One override, then ten numbered sockets in each of two folders: 1 + 10 + 10. With TMPDIR unset
  // the second folder is /tmp.
  ASSERT_EQ(paths.size(), 21u);
  EXPECT_EQ(paths[0], "/run/custom-ipc");
  EXPECT_EQ(paths[1], "/run/user/7/discord-ipc-0");
  EXPECT_EQ(paths[10], "/run/user/7/discord-ipc-9");
  EXPECT_EQ(paths[11], "/tmp/discord-ipc-0");

  ::setenv("DISCORD_INSTANCE_IPC_PATH", "   ", 1);
  // An override of blanks only adds no entry, so the first numbered socket moves to the front.
  EXPECT_EQ(pixtrove::discord_ipc_candidate_paths().front(), "/run/user/7/discord-ipc-0");
}

TEST(DiscordProbe, reachable_only_while_a_client_listens) {
  EnvGuard env;
  pixtrove::testing::TempDir runtime_dir;
  pixtrove::testing::TempDir tmp_dir;
  ::setenv("XDG_RUNTIME_DIR", runtime_dir.path().c_str(), 1);
  ::setenv("TMPDIR", tmp_dir.path().c_str(), 1);
  ::unsetenv("DISCORD_INSTANCE_IPC_PATH");
  bool tmp_has_discord = false;
  for (int i = 0; i <= 9; ++i) {
    tmp_has_discord |= std::filesystem::exists("/tmp/discord-ipc-" + std::to_string(i));
  }
  if (tmp_has_discord) GTEST_SKIP() << "a Discord client listens in /tmp";

  EXPECT_FALSE(pixtrove::discord_ipc_reachable());
  runtime_dir.write("discord-ipc-0", "a plain file is no socket");
  EXPECT_FALSE(pixtrove::discord_ipc_reachable());
  {
    // The plain file is still in the runtime folder, so the search has to go past it and reach
    // number 3 in the temp folder.
    ListeningSocket discord(tmp_dir.path() / "discord-ipc-3");
    EXPECT_TRUE(pixtrove::discord_ipc_reachable());
  }
  EXPECT_FALSE(pixtrove::discord_ipc_reachable());  // the socket file stays, nobody listens
}

// Two kinds of refusal differ: a value of the wrong form falls back to the default id, while
// enough digits that exceed 64 bits give no id at all. The limit is 18446744073709551615, and one
// more already overflows.
TEST(DiscordProbe, client_id_override_rules) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {nullptr, pixtrove::kDefaultPresenceClientId},
      {" 12345678901234567 ", 12345678901234567ULL},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},  // the right form, but too large
      {"99999999999999999999", std::nullopt},
      {"1234567890123456", pixtrove::kDefaultPresenceClientId},  // 16 digits
      {"12345678901234567x", pixtrove::kDefaultPresenceClientId},
      {"", pixtrove::kDefaultPresenceClientId},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pixtrove::presence_client_id_from(c.value), c.expected) << (c.value ? c.value : "(unset)");
  }
}
