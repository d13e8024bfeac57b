// Started by the heap-pages test, with the program's allocator entry points linked
// in as the app has them: makes one block per argument ("malloc:BYTES" or
// "calloc:BYTES", "new:BYTES"), touches it, and prints per block whether its
// mapping may have large pages (the THPeligible value of /proc/self/smaps).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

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

void* make(const std::string& how, std::size_t size) {
  if (how == "calloc") return std::calloc(1, size);
  if (how == "new") return new char[size];
  return std::malloc(size);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<void*> blocks;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t colon = arg.find(':');
    const std::size_t size = std::strtoull(arg.c_str() + colon + 1, nullptr, 10);
    void* block = make(arg.substr(0, colon), size);
    std::memset(block, 1, size);
    blocks.push_back(block);
  }
  for (void* block : blocks) std::printf("%s\n", eligible(block).c_str());
  return 0;
}
