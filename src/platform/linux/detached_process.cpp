#include "platform/detached_process.h"

#include "platform/child_environment.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace pixtrove::platform {
namespace {

bool read_all(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Result<int> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& extra_environment) {
  std::vector<std::string> owned{program.string()};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Made before the fork: the child may not allocate.
  std::vector<std::string> extra = extra_environment;
  std::vector<char*> envp;
  for (char* const* entry = child_environ(); *entry != nullptr; ++entry) envp.push_back(*entry);
  for (auto& e : extra) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The grandchild reports its pid, then either nothing (exec worked: the pipe
  // closes on exec) or its errno.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return AppError::from_errno(errno);
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return AppError::from_errno(err);
  }
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      if (null_fd > 2) ::close(null_fd);
    }
    // Nothing of ours (sockets, pipes, files) is handed on; only the report pipe stays
    // until the exec closes it.
    if (report[1] > 3) ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
    ::close_range(static_cast<unsigned>(report[1]) + 1, ~0u, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const pid_t me = ::getpid();
    (void)!::write(report[1], &me, sizeof me);
    ::execve(argv[0], argv.data(), envp.data());
    const int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    _exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t started = -1;
  int exec_error = 0;
  const bool have_pid = read_all(report[0], &started, sizeof started);
  const bool failed = have_pid && read_all(report[0], &exec_error, sizeof exec_error);
  ::close(report[0]);
  if (!have_pid) return AppError::io("cannot start " + program.string());
  if (failed) return AppError::from_errno(exec_error);
  return static_cast<int>(started);
}

void wait_for_process_end(int pid, std::chrono::milliseconds bound) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    // Readable once the process has exited, whoever its parent is.
    pollfd watched{fd, POLLIN, 0};
    while (::poll(&watched, 1, static_cast<int>(bound.count())) < 0 && errno == EINTR) {
    }
    ::close(fd);
    return;
  }
  if (errno == ESRCH) return;
  const auto end = std::chrono::steady_clock::now() + bound;
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < end) ::usleep(50'000);
}

}  // namespace pixtrove::platform
