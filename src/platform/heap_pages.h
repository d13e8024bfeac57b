#pragma once
// The capture windows draw whole-desktop pictures (63 MB at two 4K monitors) into
// buffers the toolkit allocates anew at each show. Where the kernel hands out large
// pages only to memory that asks for them, every such buffer costs some 15 000 page
// faults, a third of a second of the main thread on a virtual machine, while a key
// pressed meanwhile waits. glibc's heap asks for large pages when its tunable says so,
// and tunables are read only when a program starts: so the app starts itself again
// in place, once, with the tunable added.
#include <optional>
#include <string>
#include <string_view>

namespace pixtrove::platform {

// The kernel's large-page mode: the text of its transparent_hugepage/enabled file
// ("always [madvise] never"), empty when it cannot be read.
std::string kernel_large_page_mode();

// The GLIBC_TUNABLES value that has the heap ask for large pages, from the kernel's
// mode (the text of its transparent_hugepage/enabled file) and the user's own value
// (none: unset). None when nothing would change: the kernel gives large pages
// without being asked, or never, or the user set the heap's choice themselves.
std::optional<std::string> tunables_with_large_pages(std::string_view kernel_mode,
                                                     const std::optional<std::string>& users);

// Starts this program again in place (same process, same arguments) with the heap
// asking for large pages, when that changes anything. In the program started again,
// gives the user's GLIBC_TUNABLES back, so the web engine's helpers and the programs
// the app starts get theirs. Call first in main, before any thread exists; returns
// when no new start was needed or it failed.
void restart_with_large_page_heap(char** argv);

// Gives the heap's free pages back to the system. glibc keeps what a burst of work
// freed in its per-thread arenas (a storm of page calls left 150 MB behind in the
// app process, none of it in use) and returns it only when asked.
void return_free_heap_pages();

}  // namespace pixtrove::platform
