#include "platform/process_identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <string>

namespace pixtrove::platform {

std::optional<std::uint64_t> stat_field(std::string_view stat, int wanted) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos || wanted < 3) return std::nullopt;
  // After ") " comes field 3 (the state).
  std::string_view rest = stat.substr(close + 1);
  int field = 2;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) break;
    const auto end = rest.find(' ');
    const std::string_view token = rest.substr(0, end);
    if (++field == wanted) {
      std::uint64_t value = 0;
      const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
      if (ec != std::errc() || ptr != token.data() + token.size()) return std::nullopt;
      return value;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> start_time_from_stat(std::string_view stat) { return stat_field(stat, 22); }

namespace {

// The text of /proc/<pid>/stat; empty when it cannot be read.
std::string read_stat(pid_t pid) {
  if (pid <= 0) return {};
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::array<char, 4096> buffer{};
  std::size_t used = 0;
  while (used < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::string(buffer.data(), used);
}

}  // namespace

std::optional<ProcessIdentity> process_identity(pid_t pid) {
  const auto start = start_time_from_stat(read_stat(pid));
  if (!start) return std::nullopt;
  return ProcessIdentity{pid, *start};
}

ProcessIdentity own_process_identity() {
  // Read again in a forked child: it is another process, with its own marks.
  thread_local ProcessIdentity self{};
  if (const pid_t pid = ::getpid(); self.pid != pid) self = process_identity(pid).value_or(ProcessIdentity{pid, 0});
  return self;
}

bool process_is_running(const ProcessIdentity& who) {
  const auto now = process_identity(who.pid);
  return now && now->start_time == who.start_time;
}

std::optional<std::uint64_t> process_cpu_ticks(pid_t pid) {
  const std::string stat = read_stat(pid);
  const auto user = stat_field(stat, 14), system = stat_field(stat, 15);
  if (!user || !system) return std::nullopt;
  return *user + *system;
}

}  // namespace pixtrove::platform
