// The program's allocator entry points: glibc's own, with every large block asking
// for large pages before anything touches it (what glibc's hugetlb tunable does,
// which is read only when a program starts). Linked into the executable, so they
// stand for the libraries' calls too (the toolkit's images among them). The freeing
// functions stay glibc's, which own every block; so does realloc, since a block it
// grows may lie in the shared heap. The size is compared here, inline, since every
// allocation of the program passes.
#include <cstddef>

#include "platform/heap_pages.h"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);

void* malloc(std::size_t size) noexcept {
  void* block = __libc_malloc(size);
  if (size >= pixtrove::platform::kLargeBlockBytes) pixtrove::platform::ask_large_pages_for_block(block, size);
  return block;
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  void* block = __libc_calloc(count, size);
  // A fresh mapping is zero already, so glibc has not touched it; an overflowing
  // product has no block.
  if (block != nullptr && count * size >= pixtrove::platform::kLargeBlockBytes) {
    pixtrove::platform::ask_large_pages_for_block(block, count * size);
  }
  return block;
}
}
