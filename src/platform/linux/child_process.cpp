#include "platform/child_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/child_environment.h"

namespace pixtrove::platform {

namespace {

constexpr std::size_t kHeadCap = 1 << 20;
constexpr std::size_t kTailCap = 64 << 10;

AppError system_error(int err) { return AppError::other(std::strerror(err)); }

// The kernel's huge-page switch is per process and passes to a child across exec,
// and posix_spawn runs no code in the child: so it is set on the app for the moment
// of the start and taken off again (unless it was on already). The app's own
// allocations meanwhile get small pages, which costs nothing but speed.
std::mutex g_small_pages_mutex;

int spawn_with_small_pages(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  std::lock_guard lock(g_small_pages_mutex);
  const bool was_off = ::prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) == 1;
  if (!was_off) (void)::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
  const int rc = ::posix_spawn(pid, path, actions, attr, argv, envp);
  if (!was_off) (void)::prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
  return rc;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// The error pipe's reader: a bounded head and a rolling tail, so a child that
// writes without end costs no more than that.
struct ChildProcess::Drain {
  mutable std::mutex mutex;
  std::string head;
  std::string tail;
  bool truncated = false;
  std::thread thread;

  void append(const char* data, std::size_t n) {
    std::lock_guard lock(mutex);
    const std::size_t room = kHeadCap - std::min(kHeadCap, head.size());
    const std::size_t to_head = std::min(room, n);
    head.append(data, to_head);
    if (to_head == n) return;
    truncated = true;
    tail.append(data + to_head, n - to_head);
    if (tail.size() > kTailCap) tail.erase(0, tail.size() - kTailCap);
  }
  std::string text() const {
    std::lock_guard lock(mutex);
    if (!truncated) return head;
    return head + "\n...\n" + tail;
  }
  void join() {
    if (thread.joinable()) thread.join();
  }
};

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args, ChildOptions options) {
  int in_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (options.stdin_pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) return system_error(errno);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    close_fd(in_pipe[0]);
    close_fd(in_pipe[1]);
    return system_error(err);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_pipe) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.stdout_to_error) {
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  // The child starts with default signal handling and no blocked signals, whatever
  // the calling thread has set up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = options.small_pages
                     ? spawn_with_small_pages(&pid, program.c_str(), &actions, &attr, argv.data(), child_environ())
                     : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), child_environ());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(in_pipe[0]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    close_fd(in_pipe[1]);
    close_fd(err_pipe[0]);
    return system_error(rc);
  }
  if (options.nice > 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), options.nice);

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->stdin_fd_ = in_pipe[1];
  child->drain_ = std::make_shared<Drain>();
  const int fd = err_pipe[0];
  child->drain_->thread = std::thread([drain = child->drain_.get(), fd] {
    pthread_setname_np(pthread_self(), "child-stderr");
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        drain->append(buffer, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    ::close(fd);
  });
  return child;
}

ChildProcess::~ChildProcess() {
  close_fd(stdin_fd_);
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
  if (drain_) drain_->join();
}

int ChildProcess::take_stdin() {
  const int fd = stdin_fd_;
  stdin_fd_ = -1;
  return fd;
}

ChildExit ChildProcess::reap(int options, bool* reaped) {
  *reaped = reaped_;
  if (reaped_) return exit_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, options);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return exit_;
  reaped_ = true;
  *reaped = true;
  if (r < 0) {
    exit_ = {-1, 0};
  } else if (WIFEXITED(status)) {
    exit_ = {WEXITSTATUS(status), 0};
  } else if (WIFSIGNALED(status)) {
    exit_ = {-1, WTERMSIG(status)};
  }
  return exit_;
}

ChildExit ChildProcess::wait() {
  bool reaped = false;
  const ChildExit result = reap(0, &reaped);
  if (drain_) drain_->join();
  return result;
}

ChildExit ChildProcess::wait_or_kill(std::chrono::milliseconds limit, bool* killed) {
  if (killed) *killed = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool reaped = false;
  for (;;) {
    reap(WNOHANG, &reaped);
    if (reaped) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      if (killed) *killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return wait();
}

bool ChildProcess::exited() {
  bool reaped = false;
  reap(WNOHANG, &reaped);
  return reaped;
}

std::string ChildProcess::error_output() const { return drain_ ? drain_->text() : std::string(); }

}  // namespace pixtrove::platform
