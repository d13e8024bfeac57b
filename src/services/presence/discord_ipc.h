#pragma once
// The client side of the Discord desktop client's local protocol: the socket, the
// frames, the handshake with its wait for READY, SET_ACTIVITY with its answer wait,
// and the one process-wide connection that presence updates reuse.
//
// Everything here blocks, but never past a deadline: sockets are non-blocking and
// every read and write polls against the time left, so the connection's lock is
// never held longer than one exchange.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "services/presence/presence.h"  // clear_presence_on_exit empties the slot

namespace pixtrove {

inline constexpr std::uint32_t kDiscordMaxFrameBody = 65536;

struct DiscordIpcError {
  enum class Kind { Io, Json, ConnectFailed, Handshake, SetActivity };
  Kind kind = Kind::Io;
  std::string text;
  // Io only: the deadline passed before the peer delivered or took the bytes.
  bool timed_out = false;

  // "could not connect to Discord IPC", "Discord IPC handshake failed: {}", ...
  std::string message() const;
};
// Nothing on success.
using DiscordIpcStatus = std::optional<DiscordIpcError>;

using DiscordDeadline = std::chrono::steady_clock::time_point;

// An owned socket descriptor, closed when dropped.
class DiscordSocket {
 public:
  DiscordSocket() = default;
  explicit DiscordSocket(int fd) : fd_(fd) {}
  DiscordSocket(DiscordSocket&& other) noexcept : fd_(other.release()) {}
  DiscordSocket& operator=(DiscordSocket&& other) noexcept;
  DiscordSocket(const DiscordSocket&) = delete;
  DiscordSocket& operator=(const DiscordSocket&) = delete;
  ~DiscordSocket();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

struct DiscordFrame {
  std::uint32_t opcode = 0;
  std::string body;
};

// The READY wait (8 s) and the SET_ACTIVITY answer wait (4 s);
// PIXTROVE_TEST_DISCORD_READY_WAIT_MS and PIXTROVE_TEST_DISCORD_ANSWER_WAIT_MS
// shorten them for tests, as set_discord_ipc_waits does for unit tests.
struct DiscordIpcWaits {
  std::chrono::milliseconds ready{8000};
  std::chrono::milliseconds answer{4000};
};
DiscordIpcWaits discord_ipc_waits();
void set_discord_ipc_waits(std::optional<DiscordIpcWaits> waits);

// The first candidate socket (discord_ipc_candidate_paths) that accepts at once and
// whose listener runs as this user; a busy or foreign socket counts as absent.
std::optional<DiscordSocket> discord_ipc_connect();

// One frame: opcode and body length little-endian, then the compact body.
DiscordIpcStatus discord_write_frame(int fd, std::uint32_t opcode, std::string_view body, DiscordDeadline deadline);
// Exactly `count` bytes, or an Io error ("Discord IPC connection closed" at the end
// of the stream, timed_out at the deadline).
DiscordIpcStatus discord_read_exact(int fd, char* buffer, std::size_t count, DiscordDeadline deadline);
// A header announcing more than 64 KiB is refused before its body is read; a body
// that is not UTF-8 is refused after it.
DiscordIpcStatus discord_read_frame(int fd, DiscordFrame& frame, DiscordDeadline deadline);
// Where UTF-8 first goes wrong, in words; nothing for valid text.
std::optional<std::string> utf8_error_description(std::string_view bytes);

// The frame bodies, compact with keys in byte order.
std::string discord_handshake_body(const std::string& client_id);
// activity_json: the activity as JSON text, "null" to clear.
std::string discord_set_activity_body(std::string_view activity_json, long pid, const std::string& nonce);

// Connects, says hello and waits for READY, then stores the connection in the slot
// (an earlier one is closed without a message). Nothing is stored on failure.
DiscordIpcStatus discord_ipc_handshake(const std::string& client_id);
// SET_ACTIVITY over the stored connection under the slot's lock, waiting for the
// answer until the answer wait ends (silence is success). An empty slot sends
// nothing. The connection stays stored on failure.
DiscordIpcStatus discord_set_activity(std::string_view activity_json);
// The client id the stored connection was made with, if one is stored.
std::optional<std::string> presence_connection_client_id();

}  // namespace pixtrove
