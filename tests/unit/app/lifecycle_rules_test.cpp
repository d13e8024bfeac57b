// The pure rules of the application life cycle: when the start stays in the tray,
// where stored bounds put the window, what closing does, how a drag's grab offset
// is computed, and which texts count as sign-in links.
#include <gtest/gtest.h>

#include <limits>

#include "app/deep_links.h"
#include "app/setup.h"
#include "app/startup_reveal.h"
#include "app/window_events.h"
#include "commands/window_controls.h"

namespace pixtrove {
namespace {

// Each test feeds a table of plain values to one free function and compares what comes back, so no
// QApplication, window or settings file has to be set up. Rows do not depend on each other. The
// EXPECT macros let a loop run on after a mismatch, which is why the case name or the inputs are
// streamed into the message. The fixed clock value keeps the expiry arithmetic the same on every
// run.
constexpr std::int64_t kNow = 1'700'000'000'000;

// The baseline keeps the window hidden: a token with an hour left (3,600,000 ms), a shown tray
// icon and a minimised start. Each case changes only the facts it is about, so a different result
// comes from that change.
RevealFacts signed_in_tray_start() {
  RevealFacts f;
  f.has_token = true;
  f.expires_at_ms = kNow + 3'600'000;
  f.now_ms = kNow;
  f.tray_icon_shown = true;
  f.start_minimized_to_tray = true;
  f.process_args = {"pixtrove"};
  return f;
}

// The token rows fix a margin before the real expiry. With exactly 60,000 ms left the token
// already counts as expired and the window shows; with 61,000 ms left it still counts as valid.
// The limit itself therefore falls on the expired side.
TEST(StartupReveal, window_stays_hidden_only_for_a_valid_session_with_a_tray_start) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain function pointer, so a change cannot depend
    // on anything outside the facts it is given.
    void (*change)(RevealFacts&);
    bool hidden;
  };
  const Case cases[] = {
      {"signed in, tray shown, start minimised", [](RevealFacts&) {}, true},
      {"token without a stored expiry counts as valid", [](RevealFacts& f) { f.expires_at_ms.reset(); }, true},
      {"token valid 59 more seconds", [](RevealFacts& f) { f.expires_at_ms = kNow + 59'000; }, false},
      {"token valid exactly 60 more seconds", [](RevealFacts& f) { f.expires_at_ms = kNow + 60'000; }, false},
      {"token valid 61 more seconds", [](RevealFacts& f) { f.expires_at_ms = kNow + 61'000; }, true},
      {"no token", [](RevealFacts& f) { f.has_token = false; }, false},
      {"no tray icon (setting off or no tray host)", [](RevealFacts& f) { f.tray_icon_shown = false; }, false},
      {"started by hand without start-minimised", [](RevealFacts& f) { f.start_minimized_to_tray = false; }, false},
      {"autostart argument with both login settings",
       [](RevealFacts& f) {
         // Turning the plain minimised start off leaves the argument and the login settings as the
         // only reason to hide, so this row tests that path alone.
         f.start_minimized_to_tray = false;
         f.launch_at_login = f.launch_at_login_minimized = true;
         f.process_args = {"pixtrove", "--pixtrove-login-autostart-minimized"};
       },
       true},
      {"autostart argument while launchAtLoginMinimized is off",
       [](RevealFacts& f) {
         f.start_minimized_to_tray = false;
         f.launch_at_login = true;
         f.process_args = {"pixtrove", "--pixtrove-login-autostart-minimized"};
       },
       false},
      {"login settings on but started by hand",
       [](RevealFacts& f) {
         // The arguments stay at the baseline's program name, so both login settings together are
         // not enough to hide the window.
         f.start_minimized_to_tray = false;
         f.launch_at_login = f.launch_at_login_minimized = true;
       },
       false},
      {"argument must match exactly",
       [](RevealFacts& f) {
         f.start_minimized_to_tray = false;
         f.launch_at_login = f.launch_at_login_minimized = true;
         // A prefix comparison would accept this argument because of the part before the equals
         // sign.
         f.process_args = {"pixtrove", "--pixtrove-login-autostart-minimized=1"};
       },
       false},
  };
  for (const auto& c : cases) {
    // A fresh baseline for each row keeps one case's change from leaking into the next.
    RevealFacts f = signed_in_tray_start();
    c.change(f);
    EXPECT_EQ(startup_keeps_window_hidden(f), c.hidden) << c.name;
  }
}

// Position and size are planned independently. A remembered position gives either a move or a
// centring, depending on whether a monitor contains the top left corner; the size is taken over
// even when that corner is off screen.
TEST(BoundsRestore, stored_bounds_are_placed_by_the_monitor_holding_their_corner) {
  // The monitors stand side by side: x from 0 to 1279 belongs to the first and 1280 to 2303 to the
  // second, so 2304 is outside both. The first ends at y 719, so the corner (100, 720) misses it
  // even though the taller second one reaches down to 767.
  const std::vector<QRect> monitors = {QRect(0, 0, 1280, 720), QRect(1280, 0, 1024, 768)};
  struct Case {
    const char* name;
    bool position, size;
    WindowBounds bounds;
    std::optional<QPoint> move;
    bool center;
    std::optional<QSize> resize;
  };
  const Case cases[] = {
      {"corner on the second monitor", true, true, {1300, 40, 800, 600}, QPoint(1300, 40), false, QSize(800, 600)},
      {"corner on a monitor no longer attached", true, true, {-900, 10, 800, 600}, std::nullopt, true,
       QSize(800, 600)},
      {"corner on the right edge is outside", true, false, {2304, 10, 800, 600}, std::nullopt, true, std::nullopt},
      {"corner on the bottom edge of the first is outside it", true, false, {100, 720, 800, 600}, std::nullopt, true,
       std::nullopt},
      {"only the size remembered", false, true, {1300, 40, 800, 600}, std::nullopt, false, QSize(800, 600)},
      {"only the position remembered", true, false, {10, 20, 800, 600}, QPoint(10, 20), false, std::nullopt},
      {"nothing remembered", false, false, {10, 20, 800, 600}, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    GeneralSettings g;
    g.rememberWindowPosition = c.position;
    g.rememberWindowSize = c.size;
    g.windowBounds = c.bounds;
    const auto plan = plan_bounds_restore(g, monitors);
    EXPECT_EQ(plan.move_to, c.move) << c.name;
    EXPECT_EQ(plan.center, c.center) << c.name;
    EXPECT_EQ(plan.resize_to, c.resize) << c.name;
  }

  // Bounds that were never stored give an empty plan: there is no corner to look up, and centring
  // is not used as a substitute.
  GeneralSettings none;
  none.windowBounds.reset();
  const auto plan = plan_bounds_restore(none, monitors);
  EXPECT_FALSE(plan.move_to || plan.center || plan.resize_to);

  // The remember flags keep their defaults here, so a changed default can change this result too.
  GeneralSettings no_monitors;
  no_monitors.windowBounds = WindowBounds{10, 10, 500, 400};
  EXPECT_TRUE(plan_bounds_restore(no_monitors, {}).center) << "an unreadable monitor list centres the window";
}

// The first and last rows differ only in whether an icon is really shown, so the settings alone do
// not decide. The setting says what was asked for, the separate argument what the desktop could
// provide.
TEST(CloseAction, hides_to_tray_only_with_an_icon_shown_and_the_hide_action) {
  struct Case {
    bool show_tray_icon;
    const char* action;
    bool tray_shown;
    bool hides;
  };
  const Case cases[] = {
      {true, "hide_to_tray", true, true},
      {true, "quit", true, false},
      {false, "hide_to_tray", false, false},
      {true, "hide_to_tray", false, false},  // no tray host: quitting keeps the app reachable
  };
  for (const auto& c : cases) {
    GeneralSettings g;
    g.showTrayIcon = c.show_tray_icon;
    g.mainWindowCloseAction = c.action;
    EXPECT_EQ(close_hides_to_tray(g, c.tray_shown), c.hides) << c.show_tray_icon << c.action << c.tray_shown;
  }
}

// The coordinate is truncated before the origin is subtracted. In the second row -1500.7 becomes
// -1500, and -1500 + 1920 gives 420; subtracting first would give 419.3 and so 419, and rounding
// down would give -1501 + 1920, also 419.
TEST(WindowDrag, grab_offset_truncates_toward_zero_and_saturates) {
  // This lies far beyond the 32-bit range, where a plain cast from double is undefined in C++, as
  // it is for NaN. The expected results are the nearest limit for the huge values and 0 for NaN,
  // without disturbing the other coordinate.
  constexpr double kHuge = 1e12;
  struct Case {
    double sx, sy;
    std::int32_t ox, oy;
    std::int32_t gx, gy;
  };
  const Case cases[] = {
      {100.9, -0.5, 40, 20, 60, -20},
      {-1500.7, 300.2, -1920, 100, 420, 200},  // a window on a monitor left of the primary
      {kHuge, -kHuge, 0, 0, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()},
      {std::numeric_limits<double>::quiet_NaN(), 5, 0, 0, 0, 5},
  };
  for (const auto& c : cases) {
    const auto g = drag_grab_offset(c.sx, c.sy, c.ox, c.oy);
    EXPECT_EQ(g.x, c.gx) << c.sx;
    EXPECT_EQ(g.y, c.gy) << c.sy;
  }
}

// After the host the text may end or go on with a slash, a question mark or a hash. Further
// letters, a dot, an at sign or a colon would make it another host, a user name or a port, so
// those are refused.
TEST(DeepLinks, sign_in_links_have_exactly_our_scheme_and_the_auth_host) {
  EXPECT_TRUE(is_sign_in_link("pixtrove://auth"));
  EXPECT_TRUE(is_sign_in_link("pixtrove://auth/callback?code=1&state=2"));
  EXPECT_TRUE(is_sign_in_link("pixtrove://auth?code=1"));
  EXPECT_TRUE(is_sign_in_link("pixtrove://auth#x"));
  // The comparison is exact from the first character: upper case in the scheme and a leading space
  // are refused as well.
  for (const char* other : {"pixtrove://aut", "PIXTROVE://auth/callback", "pixtrove://open/settings", " pixtrove://auth",
                            "pixtrove://authevil/callback?code=1", "pixtrove://auth.evil.example/callback",
                            "pixtrove://auth@evil/callback", "pixtrove://auth:80/callback"}) {
    EXPECT_FALSE(is_sign_in_link(other)) << other;
  }
}

TEST(DeepLinks, second_start_scan_takes_the_first_argument_with_the_scheme) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(first_scheme_argument(Args{"pixtrove"}), std::nullopt);
  EXPECT_EQ(first_scheme_argument(Args{"pixtrove", "--x", "pixtrove://open", "pixtrove://auth/callback"}),
            "pixtrove://open");
  EXPECT_EQ(first_scheme_argument(Args{"pixtrove", "pixtrove://auth/a", "pixtrove://auth/b"}), "pixtrove://auth/a");
  EXPECT_EQ(first_scheme_argument(Args{"pixtrove", "PIXTROVE://auth/a"}), std::nullopt);
  // The scheme must come with both slashes; one slash is not enough to match.
  EXPECT_EQ(first_scheme_argument(Args{"pixtrove", "pixtrove:/"}), std::nullopt);
}

// A payload may be one JSON string or an array of them, and the order of the array is kept.
TEST(DeepLinks, event_payloads_give_their_urls_one_by_one) {
  using Urls = std::vector<std::string>;
  EXPECT_EQ(deep_link_payload_urls(R"("pixtrove://auth/callback?x=1")"), Urls{"pixtrove://auth/callback?x=1"});
  EXPECT_EQ(deep_link_payload_urls(R"(["pixtrove://auth/a","pixtrove://auth/b"])"),
            (Urls{"pixtrove://auth/a", "pixtrove://auth/b"}));
  // Elements that are not strings are dropped without losing the URLs beside them.
  EXPECT_EQ(deep_link_payload_urls(R"(["pixtrove://auth/a",7,null])"), Urls{"pixtrove://auth/a"});
  // Doubled quotes are not valid JSON, yet the URL is still taken, with the quotes on both ends
  // stripped.
  EXPECT_EQ(deep_link_payload_urls(R"(""pixtrove://auth/raw"")"), Urls{"pixtrove://auth/raw"});
}

}  // namespace
}  // namespace pixtrove
