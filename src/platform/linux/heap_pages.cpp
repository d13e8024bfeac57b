#include "platform/heap_pages.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <fstream>

namespace pixtrove::platform {

std::string kernel_large_page_mode() {
  std::ifstream file("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string line;
  std::getline(file, line);
  return line;
}

void ask_large_pages_for_block(void* block, std::size_t size) noexcept {
  if (block == nullptr || size < kLargeBlockBytes) return;
  // From the start of its page: a mapping glibc made for the block starts there, so
  // the advice covers the mapping whole and never splits it. Under "always" or
  // "never" it changes nothing; a kernel without large pages refuses it.
  constexpr std::uintptr_t kPage = 4096;
  const auto at = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t from = at & ~(kPage - 1);
  (void)::madvise(reinterpret_cast<void*>(from), size + (at - from), MADV_HUGEPAGE);
}

void return_free_heap_pages() { (void)::malloc_trim(0); }

}  // namespace pixtrove::platform
