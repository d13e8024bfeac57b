// The main window's hooks on a real (offscreen) window with the real runtime and
// settings store: bounds saved once after a burst, deep links kept for the pages.
#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "app/deep_links.h"
#include "app/startup_reveal.h"
#include "app/tray.h"
#include "app/window_events.h"
#include "core/events.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "state/app_state.h"
#include "unit/scope_guards.h"

namespace pixtrove {
namespace {

// The tests move, hide and resize a real widget and watch what the hooks leave behind: a settings
// file in a temporary folder, the settings in memory, application events and the window's
// visibility. The QApplication, runtime and state are created once per process and shared, while
// the fixture gives each test its own window, path and default settings. Qt timers and queued
// events run only while a test pumps the loop. A file that appears marks a finished save, so tests
// delete it before they look for the next one.
void ensure_gui_app() {
  // QApplication keeps references to argc and argv for as long as it lives, so they are static,
  // with writable characters and a closing null.
  static int argc = 1;
  static char name[] = "unit_app";
  static char* argv[] = {name, nullptr};
  // Only one application object may exist in a process, so every call after the first ends here.
  if (QCoreApplication::instance()) return;
  // The platform plugin is chosen while QApplication is constructed, so the variable must be set
  // before that.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  new QApplication(argc, argv);
  runtime::start();
  if (!app_state_registered()) register_app_state(std::make_unique<AppState>());
}

// This runs for the whole span whatever happens, which suits checks that something does not occur.
// Waiting for an event belongs in pump_until, which stops early.
void pump_for(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

template <typename Fn>
bool pump_until(Fn done, int ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  // The condition is asked once more, so one that became true in the last round counts as met even
  // if the time has run out.
  return done();
}

// A missing file and one that does not parse both give nullopt.
std::optional<nlohmann::json> stored_bounds(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  // The last argument turns parse exceptions off; broken text gives a discarded value, which the
  // next check catches.
  const auto doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  // The document is const, so this lookup inserts nothing and both keys have to be present. A
  // stored null comes back as JSON null and not as nullopt.
  return doc["general"]["windowBounds"];
}

class MainWindowHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_gui_app();
    ASSERT_TRUE(dir_.isValid());
    file_ = std::filesystem::path(dir_.path().toStdString()) / "settings.json";
    // The application state outlives a single test, so the path and the settings are set again
    // before the hooks can use them.
    app_state().settings_path.set(file_);
    app_state().current_settings.set(app_settings_default());
    owned_ = std::make_unique<QWidget>();
    QWidget& window_ = *owned_;
    window_.setObjectName("main");
    // Without a frame, the position given to move and the geometry's corner are the same point, so
    // the expected x and y equal the arguments of move.
    window_.setWindowFlag(Qt::FramelessWindowHint);
    window_.setGeometry(100, 100, 640, 400);
    window_.show();
    // The events from showing the window are worked off before the hooks are installed, so they do
    // not mix with the moves under test.
    pump_for(100);
    install_lifecycle_hooks();
    // A move of our own and its save, waited for: no save of the set-up is still
    // pending when a test starts.
    window_.move(101, 100);
    ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(file_); }));
    // From here on, an existing file means a save made by the test body.
    std::filesystem::remove(file_);
  }
  QTemporaryDir dir_;
  std::filesystem::path file_;
  // Members are destroyed in reverse order, so the window is gone before the temporary folder is
  // removed.
  std::unique_ptr<QWidget> owned_;
};

TEST_F(MainWindowHooks, a_burst_of_moves_saves_once_after_the_window_is_quiet) {
  QWidget& window_ = *owned_;
  // Gaps of 150 ms are shorter than the 450 ms of quiet, so each move has to restart the wait. The
  // burst takes 750 ms in all, so a timer counted from the first move would already have written
  // the file.
  for (int i = 1; i <= 5; ++i) {
    window_.move(100 + 20 * i, 100 + 10 * i);
    pump_for(150);
  }
  EXPECT_FALSE(std::filesystem::exists(file_)) << "saved before 450 ms of quiet";
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(file_); }));
  const auto bounds = stored_bounds(file_);
  ASSERT_TRUE(bounds);
  // The values are those of the last move: 100 + 20 * 5 = 200 and 100 + 10 * 5 = 150.
  EXPECT_EQ(*bounds, (nlohmann::json{{"x", 200}, {"y", 150}, {"width", 640}, {"height", 400}}));

  std::filesystem::remove(file_);
  // The wait is twice the quiet time, long enough for a second save to show up.
  pump_for(900);
  EXPECT_FALSE(std::filesystem::exists(file_)) << "a burst is saved once";
}

// The second save shows that the delay can start again after it has fired once, and that a resize
// starts it just as a move does.
TEST_F(MainWindowHooks, moves_600_ms_apart_save_twice) {
  QWidget& window_ = *owned_;
  window_.move(300, 200);
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(file_); }));
  EXPECT_EQ((*stored_bounds(file_))["x"], 300);
  std::filesystem::remove(file_);
  window_.resize(700, 500);
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(file_); }));
  EXPECT_EQ((*stored_bounds(file_))["width"], 700);
}

TEST_F(MainWindowHooks, bounds_are_stored_whole_with_one_remember_flag_and_not_at_all_without) {
  QWidget& window_ = *owned_;
  app_state().current_settings.update([](AppSettings& s) {
    s.general.rememberWindowPosition = false;
    s.general.rememberWindowSize = true;
  });
  // Only the size is remembered at this point, yet the new position is stored with it.
  window_.move(333, 222);
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(file_); }));
  EXPECT_EQ(*stored_bounds(file_), (nlohmann::json{{"x", 333}, {"y", 222}, {"width", 640}, {"height", 400}}));

  std::filesystem::remove(file_);
  app_state().current_settings.update([](AppSettings& s) { s.general.rememberWindowSize = false; });
  window_.move(50, 60);
  pump_for(900);
  EXPECT_FALSE(std::filesystem::exists(file_));
  // The x of the earlier move is still in memory, so with both flags off the new bounds are not
  // taken over there either.
  EXPECT_EQ(app_state().current_settings.read([](const AppSettings& s) { return s.general.windowBounds->x; }), 333);
}

TEST_F(MainWindowHooks, without_a_settings_path_bounds_change_in_memory_only) {
  QWidget& window_ = *owned_;
  app_state().settings_path.set(std::nullopt);
  window_.move(411, 122);
  // No file can mark the end of this wait, so the record in memory is watched instead.
  ASSERT_TRUE(pump_until([] {
    return app_state().current_settings.read([](const AppSettings& s) {
      return s.general.windowBounds && s.general.windowBounds->x == 411;
    });
  }));
  // A save that followed the change in memory gets a little time to appear before its absence is
  // checked.
  pump_for(200);
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(MainWindowHooks, second_start_keeps_its_sign_in_link_and_reports_a_failed_completion) {
  QWidget& window_ = *owned_;
  std::atomic<int> failures{0};
  // Declared before the listener that writes to it, so it is destroyed after the listener is gone.
  std::string failure_payload;
  testing::ScopedListener login_failed("oauth-login-failed", [&](const std::string& payload) {
    // The payload is written before the counter goes up and read only after the count is seen, so
    // the atomic orders the two even if the listener runs on another thread.
    failure_payload = payload;
    ++failures;
  });
  window_.hide();
  app_state().pending_oauth_callback.set(std::nullopt);

  on_second_instance({"pixtrove", "pixtrove://open/x", "pixtrove://auth/callback?code=c&state=s"}, "/");
  EXPECT_TRUE(window_.isVisible()) << "a second start always shows the main window";
  EXPECT_EQ(app_state().pending_oauth_callback.get(), std::nullopt) << "only the first scheme argument is looked at";

  on_second_instance({"pixtrove", "pixtrove://auth/callback?code=c&state=s", "pixtrove://auth/other"}, "/");
  EXPECT_EQ(app_state().pending_oauth_callback.get(), "pixtrove://auth/callback?code=c&state=s");
  // The failure may be reported after the call has returned, so the loop is pumped until it
  // arrives.
  ASSERT_TRUE(pump_until([&] { return failures.load() == 1; }));
  const auto payload = nlohmann::json::parse(failure_payload);
  ASSERT_TRUE(payload.is_object());
  EXPECT_EQ(payload.size(), 1u);
  EXPECT_TRUE(payload["error"].is_string());
  EXPECT_EQ(app_state().pending_oauth_callback.get(), "pixtrove://auth/callback?code=c&state=s")
      << "a failed completion leaves the link for a later check";
}

TEST_F(MainWindowHooks, without_a_tray_host_the_app_behaves_as_without_a_tray_icon) {
  QWidget& window_ = *owned_;
  // The offscreen desktop has no system tray.
  window_.hide();
  app_state().current_settings.update([](AppSettings& s) { s.general.showTrayIcon = true; });
  log::init("warn", "never");
  ::testing::internal::CaptureStderr();
  apply_tray();
  apply_tray();  // as after every settings save: tried again, reported once
  const std::string logged = ::testing::internal::GetCapturedStderr();
  std::size_t reports = 0;
  // The search resumes one character after the last hit, so every occurrence in the captured text
  // is counted.
  for (auto at = logged.find("Tray build failed"); at != std::string::npos; at = logged.find("Tray build failed", at + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 1u) << logged;
  EXPECT_FALSE(tray_icon_shown());
  EXPECT_TRUE(window_.isVisible()) << "a hidden window must stay reachable";
  const auto general = app_state().current_settings.read([](const AppSettings& s) { return s.general; });
  EXPECT_FALSE(close_hides_to_tray(general, tray_icon_shown())) << "closing quits instead of hiding";
}

TEST_F(MainWindowHooks, the_reveal_fallback_tells_the_pages_and_shows_the_window_once) {
  QWidget& window_ = *owned_;
  window_.hide();
  std::atomic<int> fired{0};
  testing::ScopedListener reveal_fallback("startup-reveal-fallback", [&](const std::string& payload) {
    EXPECT_EQ(payload, "null");
    ++fired;
  });
  // The variable shortens the wait and has to be set before the timers are armed.
  qputenv("PIXTROVE_TEST_REVEAL_FALLBACK_MS", "200");
  arm_startup_reveal_fallback();
  arm_startup_reveal_fallback();  // a second timer finds the reveal done
  ASSERT_TRUE(pump_until([&] { return fired.load() > 0; }));
  // Both timers were armed together for 200 ms, so another 500 ms covers the second one as well.
  pump_for(500);
  EXPECT_EQ(fired.load(), 1);
  EXPECT_TRUE(window_.isVisible());
}

}  // namespace
}  // namespace pixtrove
