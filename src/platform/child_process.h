#pragma once
// A child program started without a shell: arguments passed one by one, standard
// output to the null device, standard error drained all along by a thread of its
// own (so the child never blocks on a full pipe) and kept for error texts. Every
// pipe end of ours is close-on-exec, so a second child never holds another's input.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace pixtrove::platform {

struct ChildOptions {
  bool stdin_pipe = false;     // false: standard input from the null device
  bool stdout_to_error = false; // standard output joins the error pipe (else the null device)
  int nice = 0;             // raised priority value (lower priority) after the start
  // No transparent huge pages in the child: a program that asks for them for every
  // large buffer (x264 does) keeps whole 2 MiB pages resident for the padding.
  bool small_pages = false;
};

// How a child ended: its exit code, or the signal that ended it.
struct ChildExit {
  int code = -1;
  int signal = 0;
  bool success() const { return signal == 0 && code == 0; }
};

class ChildProcess {
 public:
  // Starts `program` with `args` (without the program itself). Errors carry the
  // system's text.
  static Result<std::unique_ptr<ChildProcess>> spawn(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args, ChildOptions options);
  ~ChildProcess();  // kills a child still running and reaps it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  // The writing end of the child's standard input (owned by the caller from now
  // on; -1 when there is none or it was taken).
  int take_stdin();
  // Waits for the exit and for the error pipe's end.
  ChildExit wait();
  // As wait, but kills the child (SIGKILL) once `limit` has passed.
  ChildExit wait_or_kill(std::chrono::milliseconds limit, bool* killed = nullptr);
  // Whether the child has exited (reaps it when it has).
  bool exited();
  // What the child wrote to standard error so far: the first MiB, then its last 64 KiB.
  std::string error_output() const;

 private:
  struct Drain;
  ChildProcess() = default;
  ChildExit reap(int options, bool* reaped);
  int pid_ = -1;
  int stdin_fd_ = -1;
  bool reaped_ = false;
  ChildExit exit_;
  std::shared_ptr<Drain> drain_;
};

}  // namespace pixtrove::platform
