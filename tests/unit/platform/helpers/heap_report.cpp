// Started by the heap-pages test: starts itself again as the app does, then prints
// the GLIBC_TUNABLES it holds, whether the marker of the new start is left, whether
// a large block of its heap may have large pages, and its process name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/heap_pages.h"

namespace {

std::string or_unset(const char* value) { return value != nullptr ? value : "<unset>"; }

// The THPeligible line of the mapping that holds `address`.
std::string eligible(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 && line.find(':') > line.find(' ')) {
      inside = from <= at && at < to;
    } else if (inside && line.starts_with("THPeligible:")) {
      std::istringstream value(line.substr(12));
      std::string v;
      value >> v;
      return v;
    }
  }
  return "<none>";
}

}  // namespace

int main(int, char** argv) {
  pixtrove::platform::restart_with_large_page_heap(argv);
  constexpr std::size_t kBlock = 16u << 20;
  auto* block = static_cast<char*>(std::malloc(kBlock));
  std::memset(block, 1, kBlock);
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  std::printf("%s\n%s\n%s\n%s\n", or_unset(std::getenv("GLIBC_TUNABLES")).c_str(),
              or_unset(std::getenv("PIXTROVE_HEAP_RESTARTED")).c_str(), eligible(block).c_str(), name.c_str());
  std::free(block);
  return 0;
}
