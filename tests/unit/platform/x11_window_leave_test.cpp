// A window of one colour over the known picture on the test screen (with its window
// manager and compositor): once the watch says the hidden window is gone, a grab of
// monitor B (1024x768+1280+0) holds none of its pixels.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/screen_grab.h"
#include "platform/window_leave.h"
#include "unit/test_pattern_process.h"

namespace pixtrove::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr ScreenArea kMonitorB{1280, 0, 1024, 768};
constexpr std::uint32_t kWindowColour = 0x00ff00ff;  // magenta, in no test picture

// Pixels of the grab that have the window's colour.
std::size_t window_pixels(const RgbaImage& image) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    n += image.pixels[i] == 0xff && image.pixels[i + 1] == 0 && image.pixels[i + 2] == 0xff;
  }
  return n;
}

class WindowLeaveOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (DISPLAY)";
    ASSERT_TRUE(pattern_.start());
    // A window manager stacks managed windows below override-redirect ones.
    ASSERT_TRUE(pattern_.restack("lower"));
    conn_ = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(conn_));
    auto grabber = ScreenGrabber::open();
    ASSERT_TRUE(grabber.ok()) << grabber.error().detail();
    grabber_ = std::move(*grabber);
  }
  void TearDown() override {
    if (conn_) xcb_disconnect(conn_);
  }

  // A managed window of one colour over the whole screen, shown until it covers
  // monitor B (but for its frame's title bar).
  xcb_window_t show_window() {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    const xcb_window_t window = xcb_generate_id(conn_);
    const std::uint32_t values[] = {kWindowColour};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL, values);
    xcb_map_window(conn_, window);
    xcb_flush(conn_);
    for (int i = 0; i < 200; ++i) {
      if (i) std::this_thread::sleep_for(20ms);
      auto image = grab_b();
      if (window_pixels(image) > image.pixels.size() / 4 * 9 / 10) return window;
    }
    ADD_FAILURE() << "the window never covered monitor B: " << window_pixels(grab_b());
    return window;
  }

  void hide(xcb_window_t window) {
    xcb_unmap_window(conn_, window);
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  }

  RgbaImage grab_b() {
    auto image = grabber_->grab(kMonitorB.x, kMonitorB.y, kMonitorB.width, kMonitorB.height);
    return image ? std::move(*image) : RgbaImage{};
  }

  test_support::TestPatternProcess pattern_;
  xcb_connection_t* conn_ = nullptr;
  std::unique_ptr<ScreenGrabber> grabber_;
};

TEST_F(WindowLeaveOnDesktop, a_grab_after_the_wait_never_shows_the_hidden_window) {
  // A few rounds: a watch that ends a moment early shows up as a stray pixel.
  for (int round = 0; round < 5; ++round) {
    const xcb_window_t window = show_window();
    auto watch = WindowLeaveWatch::start(window, kMonitorB);
    ASSERT_NE(watch, nullptr);
    hide(window);
    // Far beyond any compositor's frame: the answer must come from the desktop.
    EXPECT_TRUE(watch->wait_gone(Clock::now() + 5s)) << "round " << round;
    EXPECT_EQ(window_pixels(grab_b()), 0u) << "round " << round;
    xcb_destroy_window(conn_, window);
  }
}

TEST_F(WindowLeaveOnDesktop, a_window_that_stays_shown_waits_until_the_deadline) {
  const xcb_window_t window = show_window();
  auto watch = WindowLeaveWatch::start(window, kMonitorB);
  ASSERT_NE(watch, nullptr);
  const auto deadline = Clock::now() + 150ms;
  EXPECT_FALSE(watch->wait_gone(deadline));
  EXPECT_GE(Clock::now(), deadline);
  xcb_destroy_window(conn_, window);
}

}  // namespace
}  // namespace pixtrove::platform
