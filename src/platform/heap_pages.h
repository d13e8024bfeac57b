#pragma once
// The capture windows' whole-desktop buffers (63 MB at two 4K monitors) are made by
// the toolkit at a window's first show, on the main thread. Where the kernel hands
// out large pages only to memory that asks for them, each costs some 15 000 page
// faults, a third of a second on a virtual machine, while a key pressed meanwhile
// waits. The program's own allocator entry points (large_block_pages.cpp, linked
// into the executable) have every block of at least kLargeBlockBytes ask for them.
#include <cstddef>
#include <string>

namespace pixtrove::platform {

// Blocks this large get their own mapping from glibc (the app fixes its mapping
// threshold there), so asking for large pages never touches the shared heap.
inline constexpr std::size_t kLargeBlockBytes = std::size_t{4} << 20;

// The kernel's large-page mode: the text of its transparent_hugepage/enabled file
// ("always [madvise] never"), empty when it cannot be read.
std::string kernel_large_page_mode();

// Has the block's pages, which must not have been touched yet, asked for large
// pages when it is at least kLargeBlockBytes long. Async-signal-safe, allocates nothing.
void ask_large_pages_for_block(void* block, std::size_t size) noexcept;

// Gives the heap's free pages back to the system. glibc keeps what a burst of work
// freed in its per-thread arenas (a storm of page calls left 150 MB behind in the
// app process, none of it in use) and returns it only when asked.
void return_free_heap_pages();

}  // namespace pixtrove::platform
