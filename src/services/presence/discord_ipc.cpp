/*
 * Talks to Discord over a Unix socket and keeps one connection in a slot guarded by a mutex. A
 * handshake connects, writes the client id, reads until READY and only then puts the socket in the
 * slot; activity updates borrow it from there and clearing takes it out. Frames pass through
 * discord_write_frame and discord_read_frame, which turn to wait_ready when the socket would
 * block, so one deadline can cover a whole exchange. A handshake has to succeed first, since with
 * an empty slot discord_set_activity returns success without sending.
 */
#include "services/presence/discord_ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/random_id.h"
#include "core/test_timing.h"
#include "services/presence/discord_probe.h"

namespace pixtrove {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Kind = DiscordIpcError::Kind;

constexpr auto kRetryPause = std::chrono::milliseconds(25);
// Frames read while waiting for one answer: Discord sends one or two before it, so
// a peer that floods frames (empty ones cost nothing to send) ends the wait instead
// of keeping a core busy until the deadline.
constexpr int kMaxFramesPerAnswer = 16;
// The clearing awaits no answer; its one small write gets this long, so a peer
// that stopped reading cannot hold up shutdown.
constexpr auto kClearWriteWait = std::chrono::milliseconds(100);

DiscordIpcError io_error(std::string text, bool timed_out = false) {
  return {Kind::Io, std::move(text), timed_out};
}

DiscordIpcError errno_error(int code) { return io_error(std::strerror(code)); }

// Milliseconds left until the deadline for poll, at least 0.
int poll_timeout(DiscordDeadline deadline) {
  // The cast drops part milliseconds, so one is added back below: 2.7 ms left becomes 2, then 3,
  // and poll does not wake just short of the deadline.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // The cap keeps the value within int. A longer wait still works, because wait_ready polls again
  // until the deadline itself has passed.
  return left > 60000 ? 60000 : static_cast<int>(left) + 1;
}

// Waits until the socket is ready for `events`; a timed-out Io error once the deadline passes.
DiscordIpcStatus wait_ready(int fd, short events, DiscordDeadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, poll_timeout(deadline));
    // Hang-ups and socket errors also make poll return a positive count; the send or recv that
    // follows reports them.
    if (n > 0) return std::nullopt;
    if (n < 0 && errno != EINTR) return errno_error(errno);
    if (n == 0 && Clock::now() >= deadline) return io_error("timed out", true);
  }
}

// Lowest byte first whatever the machine's byte order: 300 is 0x12C and goes out as 2C 01 00 00.
void put_le32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint32_t get_le32(const char* bytes) {
  std::uint32_t value = 0;
  // Starts at the highest byte, so 2C 01 00 00 gives 300 again. The unsigned char cast stops a
  // byte of 0x80 or more from being sign-extended over the other bits.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// Compares the effective user id the kernel recorded for the peer with our own. A failed lookup
// counts as a foreign peer.
bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

std::optional<DiscordSocket> connect_socket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& native = path.native();
  // The path must leave room for its terminating NUL, which the copy below includes; a path that
  // exactly fills sun_path is refused.
  if (native.empty() || native.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, native.c_str(), native.size() + 1);
  DiscordSocket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.is_open()) return std::nullopt;
  // Non-blocking: a listener with a full backlog answers EAGAIN instead of holding us.
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
  if (!peer_is_this_user(socket.fd())) return std::nullopt;
  return socket;
}

struct DiscordIpcConnection {
  std::string client_id;
  DiscordSocket socket;
};

// The mutex guards the connection and also the traffic on its socket. Holding it through an
// exchange keeps two callers from mixing their frames and keeps the descriptor open meanwhile.
struct PresenceSlot {
  std::mutex mutex;
  std::optional<DiscordIpcConnection> connection;
};

PresenceSlot& presence_connection() {
  static PresenceSlot slot;
  return slot;
}

// Guards g_waits, the override that, when set, replaces both waits and keeps the environment from
// being consulted.
std::mutex g_waits_mutex;
std::optional<DiscordIpcWaits> g_waits;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string set_activity_body(std::string_view activity_json) {
  return discord_set_activity_body(activity_json, static_cast<long>(::getpid()), random_uuid_v4());
}

}  // namespace

std::string DiscordIpcError::message() const {
  switch (kind) {
    case Kind::ConnectFailed: return "could not connect to Discord IPC";
    case Kind::Handshake: return "Discord IPC handshake failed: " + text;
    case Kind::SetActivity: return "Discord SET_ACTIVITY failed: " + text;
    case Kind::Io:
    case Kind::Json: break;
  }
  return text;
}

DiscordSocket& DiscordSocket::operator=(DiscordSocket&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

DiscordSocket::~DiscordSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// Gives up ownership: the caller must close the result, and the -1 left behind makes the
// destructor do nothing.
int DiscordSocket::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

DiscordIpcWaits discord_ipc_waits() {
  std::lock_guard lock(g_waits_mutex);
  if (g_waits) return *g_waits;
  DiscordIpcWaits waits;
  waits.ready = test_env_ms("PIXTROVE_TEST_DISCORD_READY_WAIT_MS", waits.ready);
  waits.answer = test_env_ms("PIXTROVE_TEST_DISCORD_ANSWER_WAIT_MS", waits.answer);
  return waits;
}

void set_discord_ipc_waits(std::optional<DiscordIpcWaits> waits) {
  std::lock_guard lock(g_waits_mutex);
  g_waits = waits;
}

std::optional<DiscordSocket> discord_ipc_connect() {
  for (const auto& path : discord_ipc_candidate_paths()) {
    if (auto socket = connect_socket(path)) return socket;
  }
  return std::nullopt;
}

// Builds header and body in one buffer and sends it in as many pieces as the socket takes. The
// deadline is consulted only when the socket is full. After a failure part of the frame may
// already be out, so the stream cannot be used for another frame.
DiscordIpcStatus discord_write_frame(int fd, std::uint32_t opcode, std::string_view body, DiscordDeadline deadline) {
  // The length field has 32 bits; a larger body would be announced with a truncated size.
  if (body.size() > UINT32_MAX) return DiscordIpcError{Kind::Json, "frame body too large"};
  std::string frame;
  frame.reserve(8 + body.size());
  put_le32(frame, opcode);
  put_le32(frame, static_cast<std::uint32_t>(body.size()));
  frame.append(body);
  std::size_t written = 0;
  while (written < frame.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would end
    // the process by default.
    const ssize_t n = ::send(fd, frame.data() + written, frame.size() - written, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return io_error("failed to write whole buffer");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto waited = wait_ready(fd, POLLOUT, deadline)) return waited;
    } else if (errno != EINTR) {
      return errno_error(errno);
    }
  }
  return std::nullopt;
}

// Bytes received before a failure are already gone from the stream, so a caller cannot simply
// retry the same read. A count of 0 succeeds without touching the socket.
DiscordIpcStatus discord_read_exact(int fd, char* buffer, std::size_t count, DiscordDeadline deadline) {
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::recv(fd, buffer + got, count - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return io_error("Discord IPC connection closed");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto waited = wait_ready(fd, POLLIN, deadline)) return waited;
    } else if (errno != EINTR) {
      return errno_error(errno);
    }
  }
  return std::nullopt;
}

// Walks the text one sequence at a time, letting the lead byte set how many bytes follow and which
// range the second may have. C3 28 gives "invalid utf-8 sequence of 1 bytes from index 0"; E2 82
// at the end of the text gives "incomplete utf-8 byte sequence from index 0".
std::optional<std::string> utf8_error_description(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // Stays 0 for a byte that cannot start a sequence, 80 to C1 and F5 to FF, which marks it bad
    // below.
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      // E0 and F0 raise the lower bound to shut out overlong forms; F4 lowers the upper one to end
      // at U+10FFFF.
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    std::size_t good = 1;  // bytes of the longest valid prefix of this sequence
    bool bad = need == 0;
    for (std::size_t k = 1; !bad && k <= need; ++k) {
      if (i + k >= s.size()) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      const unsigned char c = byte(i + k);
      const bool fits = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!fits) bad = true;
      else ++good;
    }
    if (bad) return "invalid utf-8 sequence of " + std::to_string(good) + " bytes from index " + std::to_string(i);
    i += need + 1;
  }
  return std::nullopt;
}

DiscordIpcStatus discord_read_frame(int fd, DiscordFrame& frame, DiscordDeadline deadline) {
  char header[8];
  if (auto failed = discord_read_exact(fd, header, sizeof header, deadline)) return failed;
  frame.opcode = get_le32(header);
  const std::uint32_t length = get_le32(header + 4);
  // Tested before the body is allocated, so a peer's length field cannot demand more than the
  // limit. The body stays unread, leaving the stream out of step.
  if (length > kDiscordMaxFrameBody) {
    return DiscordIpcError{Kind::Handshake, "frame too large (" + std::to_string(length) + " bytes)"};
  }
  frame.body.assign(length, '\0');
  if (auto failed = discord_read_exact(fd, frame.body.data(), length, deadline)) return failed;
  if (auto bad = utf8_error_description(frame.body)) {
    return DiscordIpcError{Kind::Handshake, "invalid UTF-8 in IPC frame: " + *bad};
  }
  return std::nullopt;
}

std::string discord_handshake_body(const std::string& client_id) {
  return json{{"client_id", client_id}, {"v", 1}}.dump();
}

std::string discord_set_activity_body(std::string_view activity_json, long pid, const std::string& nonce) {
  // With exceptions off, text that does not parse comes back discarded and is sent as null, which
  // clears the activity.
  json activity = json::parse(activity_json, nullptr, false);
  if (activity.is_discarded()) activity = nullptr;
  json args{{"activity", std::move(activity)}, {"pid", pid}};
  return json{{"args", std::move(args)}, {"cmd", "SET_ACTIVITY"}, {"nonce", nonce}}.dump();
}

DiscordIpcStatus discord_ipc_handshake(const std::string& client_id) {
  // The socket stays local until READY arrives, so each early return closes it and leaves the
  // slot's present connection alone.
  auto socket = discord_ipc_connect();
  if (!socket) return DiscordIpcError{Kind::ConnectFailed, {}};
  const DiscordDeadline deadline = Clock::now() + discord_ipc_waits().ready;
  if (auto failed = discord_write_frame(socket->fd(), 0, discord_handshake_body(client_id), deadline)) return failed;
  DiscordFrame frame;
  for (int frames = 0;; ++frames) {
    // Comes before the frame count, so a read that ran out of time is reported as a missing READY
    // after its pause.
    if (Clock::now() >= deadline) return DiscordIpcError{Kind::Handshake, "timed out waiting for READY"};
    if (frames >= kMaxFramesPerAnswer) return DiscordIpcError{Kind::Handshake, "too many frames before READY"};
    if (auto failed = discord_read_frame(socket->fd(), frame, deadline)) {
      if (failed->kind == Kind::Io && failed->timed_out) {
        std::this_thread::sleep_for(kRetryPause);
        continue;
      }
      return failed;
    }
    // Plain substring tests in this order: READY wins over an error marker.
    if (contains(frame.body, "READY") || contains(frame.body, R"("cmd":"DISPATCH")")) break;
    if (contains(frame.body, R"("evt":"ERROR")") || contains(frame.body, R"("code":)")) {
      return DiscordIpcError{Kind::Handshake, frame.body};
    }
  }
  auto& slot = presence_connection();
  std::optional<DiscordIpcConnection> replaced;
  {
    std::lock_guard lock(slot.mutex);
    replaced = std::exchange(slot.connection, DiscordIpcConnection{client_id, std::move(*socket)});
  }
  return std::nullopt;  // `replaced` closes outside the lock
}

namespace {

// Waits for the answer to an activity. Nothing: answered, or no answer by the
// deadline (an answer is not required). `stream_intact` goes false when a frame
// was cut off part-way, so the next read would start in its middle.
DiscordIpcStatus await_activity_answer(int fd, DiscordDeadline deadline, bool& stream_intact) {
  DiscordFrame frame;
  for (int frames = 0;; ++frames) {
    if (frames >= kMaxFramesPerAnswer) {
      stream_intact = false;
      return DiscordIpcError{Kind::SetActivity, "too many frames before the answer"};
    }
    // Running out while no frame has begun leaves the stream whole.
    if (auto waited = wait_ready(fd, POLLIN, deadline)) {
      if (waited->kind == Kind::Io && waited->timed_out) return std::nullopt;
      stream_intact = false;
      return waited;
    }
    if (auto failed = discord_read_frame(fd, frame, deadline)) {
      stream_intact = false;
      return failed;
    }
    // Must precede the next test, since an error frame may also name SET_ACTIVITY. The frame was
    // read whole, so the connection stays usable.
    if (contains(frame.body, R"("evt":"ERROR")")) return DiscordIpcError{Kind::SetActivity, frame.body};
    if (contains(frame.body, "SET_ACTIVITY") || contains(frame.body, R"("data")")) return std::nullopt;
  }
}

}  // namespace

DiscordIpcStatus discord_set_activity(std::string_view activity_json) {
  auto& slot = presence_connection();
  // Declared before the lock and so destroyed after it: a dropped socket is closed once the mutex
  // is free.
  std::optional<DiscordIpcConnection> dropped;
  std::lock_guard lock(slot.mutex);
  if (!slot.connection) return std::nullopt;
  const int fd = slot.connection->socket.fd();
  // One deadline for the write and the answer, so the lock is never held past it.
  const DiscordDeadline deadline = Clock::now() + discord_ipc_waits().answer;
  bool stream_intact = true;
  DiscordIpcStatus outcome = discord_write_frame(fd, 1, set_activity_body(activity_json), deadline);
  if (outcome) stream_intact = false;
  else outcome = await_activity_answer(fd, deadline, stream_intact);
  // A write or read that stopped part-way leaves the stream mid-frame: the
  // connection is closed, and the next update makes a fresh one.
  if (!stream_intact) dropped = std::exchange(slot.connection, std::nullopt);
  return outcome;
}

std::optional<std::string> presence_connection_client_id() {
  auto& slot = presence_connection();
  std::lock_guard lock(slot.mutex);
  if (!slot.connection) return std::nullopt;
  return slot.connection->client_id;
}

void clear_presence_on_exit() {
  auto& slot = presence_connection();
  std::lock_guard lock(slot.mutex);
  // Emptying the slot before the write means the connection is gone whether or not the write
  // succeeds.
  auto connection = std::exchange(slot.connection, std::nullopt);
  if (!connection) return;
  (void)discord_write_frame(connection->socket.fd(), 1, set_activity_body("null"), Clock::now() + kClearWriteWait);
}

}  // namespace pixtrove
