#pragma once
// Switches the web engine needs for our windows. Our windows start hidden (the
// main window until its page has started, the pre-created capture windows until
// they are used), and the engine would otherwise throttle a hidden page's timers
// to about one a second and lower its renderer's priority, so a page's start-up
// work would crawl until the window is shown. The first show of a web view also
// sets up its scene graph; with OpenGL that takes from a few hundred milliseconds
// to seconds where the driver renders in software, while our pages need no GPU
// compositing, so the scene graph renders in software unless the user chose, and
// then Qt's OpenGL integration is not loaded at all.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_environment.h"
#include "platform/heap_pages.h"

namespace pixtrove::shell {

// `existing` (the QTWEBENGINE_CHROMIUM_FLAGS text) with our switches added at its
// end; a switch already named there, with or without a value, is left as given.
// Without a usable GPU the engine's GPU process is switched off as well, so it does
// not probe OpenGL drivers that are not there; the engine's own log keeps only fatal
// lines either way, so a start prints our log and nothing of the graphics stack.
std::string chromium_flags_with_ours(std::string_view existing, bool gpu_usable);

// Allocations at least this large are mapped on their own and handed back to the
// system when freed. glibc otherwise raises its own threshold to the size of the
// largest block freed so far (up to 32 MiB): after the first desktop-sized picture
// (1080p 7.9 MiB, 4K 31.6 MiB) every later one came from the heap and stayed there
// once freed, in the app and in the page's renderer alike, between overlay openings.
inline constexpr std::size_t kLargeAllocationBytes = platform::kLargeBlockBytes;

// The same for the engine's processes, held at glibc's own starting value. Their
// video decoders take frame buffers of 1 to 3 MiB and many smaller blocks, spread
// over the decoder's threads; from the heap these stayed resident once freed, since
// nothing in those processes ever trims it (a few video stills left the main page's
// renderer 170 MiB larger). Mapped on their own, they go back when freed.
inline constexpr std::size_t kEngineLargeAllocationBytes = std::size_t{128} << 10;

// `existing` (the GLIBC_TUNABLES text) with the engine's malloc threshold above
// added, unless it names one already.
std::string glibc_tunables_with_ours(std::string_view existing);

// Puts the result (with the machine's render nodes asked) into QTWEBENGINE_CHROMIUM_FLAGS and, when unset, QT_QUICK_BACKEND
// to "software" with QT_XCB_GL_INTEGRATION "none" (unless set). Call before the
// QApplication exists. Also fixes this process's malloc threshold and puts the
// engine's into GLIBC_TUNABLES for the engine's processes. Returns the user's values of what
// it set, for the programs the app starts: the switches are for the app's own engine only.
[[nodiscard]] std::vector<platform::UsersValue> apply_engine_switches();

// Takes back what only the QApplication's construction reads (QT_XCB_GL_INTEGRATION,
// when it was ours), so programs the app starts do not inherit it. Call right after it.
void drop_application_only_switches();

}  // namespace pixtrove::shell
