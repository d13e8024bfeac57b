// Which window's page may send which event.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "config/page_events.h"

namespace {

using pixtrove::config::back_end_events;
using pixtrove::config::page_may_emit;
using pixtrove::config::page_sendable_events;

// These tests check which event names a window's page may send. One crosses every window label
// with every back-end event and also looks through each window's own list of sendable events, so
// the yes-or-no check and the list have to agree. The other fixes single pairs of window and
// event. The labels include an unknown one and an empty one.
constexpr const char* kWindows[] = {"main",          "region-overlay", "monitor-picker",          "capture-preview",
                                    "video-hud",     "video-overlay",  "capture-sound-completion", "capture-sound-shutter",
                                    "main-imposter", ""};

TEST(PageEvents, no_window_may_send_a_back_end_event) {
  for (const char* window : kWindows) {
    for (std::string_view event : back_end_events()) {
      EXPECT_FALSE(page_may_emit(window, event)) << window << " " << event;
    }
    // The list is checked on its own: a back-end name added to it fails here even if page_may_emit
    // still refuses that name.
    for (std::string_view event : page_sendable_events(window)) {
      EXPECT_EQ(std::ranges::find(back_end_events(), event), back_end_events().end()) << window << " " << event;
    }
  }
}

// Being absent from the back-end list is not enough, as the refused made-up event shows. The label
// main-imposter begins with main and is still refused, so labels must match as a whole.
TEST(PageEvents, only_the_main_page_sends_its_own_page_events) {
  const struct {
    const char* window;
    const char* event;
    bool allowed;
  } cases[] = {
      {"main", "pixtrove-navigate-main-panel", true},
      {"main", "external-link-intercepted", true},
      {"main", "pixtrove-seed-video-thumb-cache", true},
      {"main", "shortcut-action", false},
      {"main", "open-capture-from-path", false},
      {"main", "oauth-success", false},
      {"main", "video-recording-session-changed", false},
      {"main", "deep-link://new-url", false},
      {"main", "made-up-event", false},
      {"capture-preview", "pixtrove-navigate-main-panel", false},
      {"capture-preview", "shortcut-action", false},
      {"region-overlay", "external-link-intercepted", false},
      {"monitor-picker", "capture-history-updated", false},
      {"capture-sound-shutter", "pixtrove-seed-video-thumb-cache", false},
      {"main-imposter", "pixtrove-navigate-main-panel", false},
  };
  for (const auto& c : cases) EXPECT_EQ(page_may_emit(c.window, c.event), c.allowed) << c.window << " " << c.event;
}

}  // namespace
