#pragma once
// Window "main" starts hidden and is shown when its page reports that it has
// started, or by a fallback when the page never does. A start that should stay in
// the tray keeps it hidden.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pixtrove {

inline constexpr std::chrono::milliseconds kRevealFallbackDelay{12000};
inline constexpr std::int64_t kRevealSessionMarginMs = 60000;

struct RevealFacts {
  bool has_token = false;
  std::optional<std::int64_t> expires_at_ms;
  std::int64_t now_ms = 0;
  bool tray_icon_shown = false;  // showTrayIcon on and an icon in a tray host
  bool start_minimized_to_tray = false;
  bool launch_at_login = false;
  bool launch_at_login_minimized = false;
  std::vector<std::string> process_args;
};

// The rule: hidden only with a session valid for 60 more seconds, the tray icon
// shown, and a start that asks for the tray.
bool startup_keeps_window_hidden(const RevealFacts& facts);

// Applies the rule to window "main": shows and focuses it unless it stays hidden.
// Any thread.
void reveal_main_window();
// The page's report that it has started.
void app_startup_reveal();
// Arms the one-shot fallback; PIXTROVE_TEST_REVEAL_FALLBACK_MS shortens its delay for tests.
void arm_startup_reveal_fallback();

// Runs the task once the reveal is over: window "main" is on screen (exposed), or
// the start keeps it in the tray. Work that would compete with the main page's boot
// for the processor waits for this. Runs at once when that moment has passed. Any thread.
void after_startup_reveal(std::function<void()> task);

}  // namespace pixtrove
