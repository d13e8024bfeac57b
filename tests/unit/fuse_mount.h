#pragma once
// A folder on a real FUSE mount of the kind a desktop makes of a network share or a
// cloud drive: rclone's mount of a folder of its own, which has neither the rename
// flags nor hard links (its link answers EIO) and numbers its files' inodes by their
// names. Its cache keeps what is written, so that a file can be written where it is
// read and seeked, as a recording's is. Unmounted with the object, and with the test
// process should it die.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "unit/temp_dir.h"

namespace pixtrove::testing {

class FuseMount {
 public:
  FuseMount() {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      unavailable_ = "no /dev/fuse here";
      return;
    }
    if (std::system("command -v rclone >/dev/null 2>&1") != 0) {
      unavailable_ = "rclone is not installed";
      return;
    }
    std::filesystem::create_directories(root_.path() / "share");
    std::filesystem::create_directories(path_);
    const std::string share = (root_.path() / "share").string(), cache = (root_.path() / "cache").string();
    const std::string config = (root_.path() / "rclone.conf").string();
    rclone_ = ::fork();
    if (rclone_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("rclone", "rclone", "mount", share.c_str(), path_.c_str(), "--vfs-cache-mode", "writes", "--cache-dir",
               cache.c_str(), "--config", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !mounted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!mounted()) unavailable_ = "rclone did not mount " + path_.string();
  }
  ~FuseMount() {
    if (rclone_ <= 0) return;
    ::kill(rclone_, SIGTERM);
    int status = 0;
    ::waitpid(rclone_, &status, 0);
  }
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  // Why there is no mount; empty when there is one.
  const std::string& unavailable() const { return unavailable_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  bool mounted() const {
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    while (std::getline(mounts, line)) {
      std::istringstream fields(line);
      std::string source, target, type;
      fields >> source >> target >> type;
      if (target == path_.string() && type.starts_with("fuse")) return true;
    }
    return false;
  }

  TempDir root_;
  std::filesystem::path path_ = root_.path() / "mount";
  pid_t rclone_ = -1;
  std::string unavailable_;
};

}  // namespace pixtrove::testing
