#pragma once
// Runs pixtrove-test-pattern for a test: the known picture over the whole test
// screen, painted anew with another seed on request. Ended by its process id.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "../../tools/test_pattern.h"

namespace pixtrove::test_support {

class TestPatternProcess {
 public:
  // Starts the painter and waits until its first picture is on the server.
  bool start() {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    char* argv[] = {const_cast<char*>(PIXTROVE_TEST_PATTERN), nullptr};
    const int spawned = posix_spawn(&pid_, PIXTROVE_TEST_PATTERN, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    if (spawned != 0) {
      pid_ = -1;
      return false;
    }
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
    return wait_ready();
  }
  // Paints the picture of another seed and waits until it is on the server.
  bool repaint(unsigned seed) {
    std::fprintf(in_, "%u\n", seed);
    std::fflush(in_);
    return wait_ready();
  }
  // "lower" or "raise": the picture below or above every other window.
  bool restack(const char* how) {
    std::fprintf(in_, "%s\n", how);
    std::fflush(in_);
    return wait_ready();
  }
  ~TestPatternProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (in_) std::fclose(in_);
    if (out_) std::fclose(out_);
  }

 private:
  bool wait_ready() {
    char line[64];
    return out_ && std::fgets(line, sizeof line, out_) && std::string(line) == "ready\n";
  }
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

}  // namespace pixtrove::test_support
