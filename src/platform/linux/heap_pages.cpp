#include "platform/heap_pages.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/executable.h"

namespace pixtrove::platform {
namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
constexpr std::string_view kLargePages = "glibc.malloc.hugetlb";
// Set only across the new start: "1" and the user's value, or "0" when they had none.
constexpr const char* kRestarted = "PIXTROVE_HEAP_RESTARTED";

bool names_large_pages(std::string_view tunables) {
  while (!tunables.empty()) {
    const std::size_t end = tunables.find(':');
    const std::string_view item = tunables.substr(0, end);
    if (item.substr(0, item.find('=')) == kLargePages) return true;
    if (end == std::string_view::npos) break;
    tunables.remove_prefix(end + 1);
  }
  return false;
}

void give_back(const std::optional<std::string>& users) {
  if (users) {
    setenv(kTunables, users->c_str(), 1);
  } else {
    unsetenv(kTunables);
  }
}

}  // namespace

std::string kernel_large_page_mode() {
  std::ifstream file("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string line;
  std::getline(file, line);
  return line;
}

std::optional<std::string> tunables_with_large_pages(std::string_view kernel_mode,
                                                     const std::optional<std::string>& users) {
  if (kernel_mode.find("[madvise]") == std::string_view::npos) return std::nullopt;
  if (!users || users->empty()) return std::string(kLargePages) + "=1";
  if (names_large_pages(*users)) return std::nullopt;
  return *users + ':' + std::string(kLargePages) + "=1";
}

void restart_with_large_page_heap(char** argv) {
  if (const char* restarted = std::getenv(kRestarted)) {
    const std::string_view marker(restarted);
    give_back(marker.starts_with('1') ? std::optional<std::string>(marker.substr(1)) : std::nullopt);
    unsetenv(kRestarted);
    return;
  }
  std::optional<std::string> users;
  if (const char* value = std::getenv(kTunables)) users = value;
  const std::optional<std::string> tunables = tunables_with_large_pages(kernel_large_page_mode(), users);
  if (!tunables) return;
  // Started by its name, not through /proc/self/exe: the process takes its name
  // (what ps and pgrep show) from the file it was started from.
  const std::optional<std::filesystem::path> program = current_executable();
  if (!program) return;
  setenv(kRestarted, users ? ('1' + *users).c_str() : "0", 1);
  setenv(kTunables, tunables->c_str(), 1);
  execv(program->c_str(), argv);
  unsetenv(kRestarted);
  give_back(users);
}

void return_free_heap_pages() { (void)::malloc_trim(0); }

}  // namespace pixtrove::platform
