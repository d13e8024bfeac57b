// Grabs of the real test screen (two monitors: A 1280x720+0+0, B 1024x768+1280+0)
// with the known picture of pixtrove-test-pattern painted over it.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/screen_grab.h"
#include "unit/test_pattern_process.h"

namespace pixtrove::platform {
namespace {

using test_pattern::Rgb;

// The first pixel that differs from the picture of `seed` at screen offset (x0, y0), or none.
std::optional<std::string> first_mismatch(const RgbaImage& image, std::int32_t x0, std::int32_t y0, unsigned seed) {
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* p = &image.pixels[(std::size_t(y) * image.width + x) * 4];
      const Rgb want = test_pattern::pixel(x0 + x, y0 + y, seed);
      if (Rgb{p[0], p[1], p[2]} != want || p[3] != 255) {
        return "pixel (" + std::to_string(x) + "," + std::to_string(y) + ") = " + std::to_string(p[0]) + "," +
               std::to_string(p[1]) + "," + std::to_string(p[2]) + "," + std::to_string(p[3]);
      }
    }
  }
  return std::nullopt;
}

class ScreenGrabberOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (DISPLAY)";
    ASSERT_TRUE(pattern_.start());
  }

  // The compositor shows a new picture a moment later; grab until it is there.
  std::optional<std::string> grab_matches(ScreenGrabber& grabber, const Display& d, unsigned seed) {
    std::optional<std::string> mismatch = "no grab";
    for (int attempt = 0; attempt < 100 && mismatch; ++attempt) {
      if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto image = grabber.grab(d.x, d.y, d.width, d.height);
      if (!image) return image.error().detail();
      if (image->width != d.width || image->height != d.height) return "wrong size";
      mismatch = first_mismatch(*image, d.x, d.y, seed);
    }
    return mismatch;
  }

  test_support::TestPatternProcess pattern_;
};

TEST_F(ScreenGrabberOnDesktop, lists_the_two_test_monitors_in_server_order) {
  auto displays = list_displays();
  ASSERT_TRUE(displays.ok()) << displays.error().detail();
  ASSERT_EQ(displays->size(), 2u);
  EXPECT_EQ((*displays)[0].x, 0);
  EXPECT_EQ((*displays)[0].width, 1280u);
  EXPECT_EQ((*displays)[0].height, 720u);
  EXPECT_EQ((*displays)[1].x, 1280);
  EXPECT_EQ((*displays)[1].y, 0);
  EXPECT_EQ((*displays)[1].width, 1024u);
  EXPECT_EQ((*displays)[1].height, 768u);
}

TEST_F(ScreenGrabberOnDesktop, both_roads_grab_each_monitor_exactly_with_opaque_alpha) {
  for (bool shm : {true, false}) {
    auto grabber = ScreenGrabber::open({.shared_memory = shm});
    ASSERT_TRUE(grabber.ok()) << grabber.error().detail();
    EXPECT_EQ((*grabber)->uses_shared_memory(), shm);
    auto displays = (*grabber)->displays();
    ASSERT_TRUE(displays.ok());
    for (const Display& d : *displays) {
      EXPECT_EQ(grab_matches(**grabber, d, 0), std::nullopt) << (shm ? "shm " : "plain ") << d.x;
    }
  }
}

TEST_F(ScreenGrabberOnDesktop, server_pixels_are_the_monitor_in_blue_green_red_order_on_both_roads) {
  for (bool shm : {true, false}) {
    auto grabber = ScreenGrabber::open({.shared_memory = shm});
    ASSERT_TRUE(grabber.ok()) << grabber.error().detail();
    const Display b{1280, 0, 1024, 768, false, {}};
    std::optional<std::string> mismatch = "no grab";
    for (int attempt = 0; attempt < 100 && mismatch; ++attempt) {
      if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto pixels = (*grabber)->grab_server_pixels(b.x, b.y, b.width, b.height);
      ASSERT_TRUE(pixels.ok()) << pixels.error().detail();
      ASSERT_GE(pixels->pitch, std::size_t{b.width} * 4);
      mismatch.reset();
      for (std::uint32_t y = 0; y < b.height && !mismatch; ++y) {
        for (std::uint32_t x = 0; x < b.width && !mismatch; ++x) {
          const std::uint8_t* p = pixels->data + y * pixels->pitch + std::size_t{x} * 4;
          if (Rgb{p[2], p[1], p[0]} != test_pattern::pixel(b.x + x, b.y + y, 0)) {
            mismatch = "pixel (" + std::to_string(x) + "," + std::to_string(y) + ")";
          }
        }
      }
    }
    EXPECT_EQ(mismatch, std::nullopt) << (shm ? "shm" : "plain");
  }
}

TEST_F(ScreenGrabberOnDesktop, one_grabber_follows_a_changed_picture_and_a_larger_area) {
  auto grabber = ScreenGrabber::open();
  ASSERT_TRUE(grabber.ok());
  const Display small{1280, 0, 1024, 768, false, {}};
  const Display whole{0, 0, 2304, 768, false, {}};
  EXPECT_EQ(grab_matches(**grabber, small, 0), std::nullopt);
  ASSERT_TRUE(pattern_.repaint(3));
  EXPECT_EQ(grab_matches(**grabber, small, 3), std::nullopt);
  EXPECT_EQ(grab_matches(**grabber, whole, 3), std::nullopt);
  EXPECT_TRUE((*grabber)->uses_shared_memory());
  // Its segment let go, the next grab makes one again and still reads through it.
  (*grabber)->release_shared_memory();
  ASSERT_TRUE(pattern_.repaint(4));
  EXPECT_EQ(grab_matches(**grabber, whole, 4), std::nullopt);
  EXPECT_TRUE((*grabber)->uses_shared_memory());
  (*grabber)->release_shared_memory();
  (*grabber)->release_shared_memory();
  EXPECT_EQ(grab_matches(**grabber, small, 4), std::nullopt);
}

// The overlay's road: the instant held in the server is what the grab reads after
// the screen changed, and what a window that never draws shows from its mapping,
// also after the hold ends; once its background is cleared it shows none of it.
TEST_F(ScreenGrabberOnDesktop, a_held_screen_is_what_grabs_read_and_a_window_shows_from_its_mapping) {
  auto held = ScreenGrabber::open();
  auto other = ScreenGrabber::open();
  ASSERT_TRUE(held.ok() && other.ok());
  const Display a{0, 0, 1280, 720, false, {}};
  const Display b{1280, 0, 1024, 768, false, {}};
  ASSERT_EQ(grab_matches(**held, a, 0), std::nullopt);
  ASSERT_TRUE((*held)->hold_screen(0, 0, 2304, 768).ok());
  EXPECT_FALSE((*held)->hold_screen(0, 0, 4000, 768).ok()) << "an area off the screen";
  ASSERT_TRUE((*held)->hold_screen(0, 0, 2304, 768).ok());
  ASSERT_TRUE(pattern_.repaint(3));
  ASSERT_EQ(grab_matches(**other, b, 3), std::nullopt);
  auto image = (*held)->grab(b.x, b.y, b.width, b.height);
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(first_mismatch(*image, b.x, b.y, 0), std::nullopt) << "the grab reads the held instant";

  xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(conn));
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  const xcb_window_t window = xcb_generate_id(conn);
  const std::uint32_t override_redirect[] = {1};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1280, 720, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, override_redirect);
  // The server has handled this connection's requests so far (the grabber's come on another).
  const auto sync = [&] { std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr)); };
  sync();
  const auto remap = [&] {
    xcb_unmap_window(conn, window);
    xcb_map_window(conn, window);
    sync();
  };
  ASSERT_TRUE((*held)->show_held_screen_in(window));
  remap();
  (*held)->release_held_screen();
  EXPECT_EQ(grab_matches(**other, a, 0), std::nullopt) << "the window shows the held instant";
  EXPECT_EQ(grab_matches(**held, b, 3), std::nullopt) << "after the release the grab reads the screen";
  remap();
  EXPECT_EQ(grab_matches(**other, a, 0), std::nullopt) << "the background outlives the hold";
  EXPECT_FALSE((*held)->show_held_screen_in(window)) << "nothing held";
  (*held)->clear_background_of(window);
  xcb_unmap_window(conn, window);
  sync();
  EXPECT_EQ(grab_matches(**other, a, 3), std::nullopt);
  remap();
  EXPECT_EQ(grab_matches(**other, a, 3), std::nullopt) << "a cleared window shows what lay under it";
  xcb_destroy_window(conn, window);
  xcb_disconnect(conn);
}

// A picture laid over the held instant (the overlay's toolbar) shows, blended, in the
// window that shows the instant, while grabs of the held rectangle, on both roads
// and in any part, still read the instant as it was held.
TEST_F(ScreenGrabberOnDesktop, a_picture_laid_over_the_held_screen_shows_in_the_window_but_never_in_a_grab) {
  for (const bool shared_memory : {true, false}) {
    SCOPED_TRACE(shared_memory ? "shared memory" : "plain request");
    ASSERT_TRUE(pattern_.repaint(0));
    auto held = ScreenGrabber::open({.shared_memory = shared_memory});
    auto other = ScreenGrabber::open();
    ASSERT_TRUE(held.ok() && other.ok());
    const Display a{0, 0, 1280, 720, false, {}};
    ASSERT_EQ(grab_matches(**held, a, 0), std::nullopt);
    // 40 x 30 from x = -10: its left 10 columns lie off the held rectangle. Opaque red
    // on the left, white at half coverage on the right.
    constexpr std::int32_t kX = -10, kY = 100;
    constexpr std::uint32_t kW = 40, kH = 30;
    std::vector<std::uint32_t> pixels(kW * kH);
    for (std::uint32_t y = 0; y < kH; ++y) {
      for (std::uint32_t x = 0; x < kW; ++x) pixels[y * kW + x] = x < 25 ? 0xffff0000u : 0x80808080u;
    }
    EXPECT_FALSE((*held)->lay_over_held_screen({kX, kY, kW, kH, pixels.data(), kW})) << "nothing held";
    ASSERT_TRUE((*held)->hold_screen(0, 0, 2304, 768).ok());
    EXPECT_FALSE((*held)->lay_over_held_screen({3000, 0, kW, kH, pixels.data(), kW})) << "wholly outside";
    ASSERT_TRUE((*held)->lay_over_held_screen({kX, kY, kW, kH, pixels.data(), kW}));
    // A second picture over part of the first, fully see-through: what lies under it
    // is the first one, which grabs must not get back either.
    const std::vector<std::uint32_t> clear(20 * 20, 0);
    ASSERT_TRUE((*held)->lay_over_held_screen({0, 95, 20, 20, clear.data(), 20}));
    ASSERT_TRUE(pattern_.repaint(3));

    // The whole monitor, inside the picture, across its edge, beside it in its rows.
    for (const Display& part : {a, Display{0, 110, 20, 5, false, {}}, Display{5, 90, 100, 50, false, {}},
                                Display{100, 90, 50, 50, false, {}}}) {
      auto image = (*held)->grab(part.x, part.y, part.width, part.height);
      ASSERT_TRUE(image.ok());
      EXPECT_EQ(first_mismatch(*image, part.x, part.y, 0), std::nullopt)
          << "a grab of " << part.width << "x" << part.height << "+" << part.x << "+" << part.y;
    }

    xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(conn));
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    const xcb_window_t window = xcb_generate_id(conn);
    const std::uint32_t override_redirect[] = {1};
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1280, 720, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, override_redirect);
    // The server has handled this connection's requests so far (the grabber's come on another).
    const auto sync = [&] { std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr)); };
    sync();
    ASSERT_TRUE((*held)->show_held_screen_in(window));
    xcb_map_window(conn, window);
    sync();
    // What the window shows at the laid picture's place, and around it.
    std::optional<std::string> mismatch = "no grab";
    for (int attempt = 0; attempt < 100 && mismatch; ++attempt) {
      if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto image = (*other)->grab(0, 90, 40, 50);
      ASSERT_TRUE(image.ok());
      mismatch.reset();
      for (std::uint32_t y = 0; y < 50 && !mismatch; ++y) {
        for (std::uint32_t x = 0; x < 40 && !mismatch; ++x) {
          const std::uint8_t* p = &image->pixels[(std::size_t(y) * 40 + x) * 4];
          Rgb want = test_pattern::pixel(x, 90 + y, 0);
          if (y >= 10 && y < 40 && x < 30) {
            const auto through = [](std::uint8_t v) { return std::uint8_t(0x80 + (v * 127 + 127) / 255); };
            want = x < 15 ? Rgb{255, 0, 0} : Rgb{through(want.r), through(want.g), through(want.b)};
          }
          if (Rgb{p[0], p[1], p[2]} != want) {
            mismatch = "pixel (" + std::to_string(x) + "," + std::to_string(90 + y) + ") = " + std::to_string(p[0]) +
                       "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
          }
        }
      }
    }
    EXPECT_EQ(mismatch, std::nullopt) << "the window shows the held instant with the picture laid over it";
    (*held)->release_held_screen();
    xcb_destroy_window(conn, window);
    xcb_disconnect(conn);
  }
}

TEST_F(ScreenGrabberOnDesktop, an_area_off_the_screen_is_an_error_not_a_blank_image) {
  auto grabber = ScreenGrabber::open();
  ASSERT_TRUE(grabber.ok());
  auto image = (*grabber)->grab(2000, 0, 1024, 768);
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error().kind(), AppError::Kind::CaptureFailed);
}

// A server picture 1366 pixels wide (four pixels at a time leave two over) with rows
// padded to 5632 bytes (the padding 0xEE); `pixel` fills the four bytes at (x, y).
constexpr std::uint32_t kPaddedWidth = 1366, kPaddedHeight = 3;
constexpr std::size_t kPaddedPitch = 5632;
template <typename Pixel>
std::vector<std::uint8_t> padded_server_picture(Pixel&& pixel) {
  std::vector<std::uint8_t> picture(kPaddedPitch * kPaddedHeight, 0xEE);
  for (std::uint32_t y = 0; y < kPaddedHeight; ++y) {
    for (std::uint32_t x = 0; x < kPaddedWidth; ++x) pixel(&picture[y * kPaddedPitch + x * 4], x, y);
  }
  return picture;
}

TEST(BgrxToRgba, padded_rows_are_skipped_and_alpha_is_opaque) {
  // Each row must start at y × the pitch.
  const std::uint32_t width = kPaddedWidth, height = kPaddedHeight;
  const std::vector<std::uint8_t> src = padded_server_picture([](std::uint8_t* p, std::uint32_t x, std::uint32_t y) {
    p[0] = std::uint8_t(x);       // blue
    p[1] = std::uint8_t(y);       // green
    p[2] = std::uint8_t(x >> 8);  // red
    p[3] = 0;                     // the server's pad byte
  });
  std::vector<std::uint8_t> dst(std::size_t(width) * height * 4);
  ASSERT_TRUE(bgrx_to_rgba(src.data(), src.size(), width, height, dst.data(), width * 4).ok());
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x : {0u, 1u, 700u, 1365u}) {
      const std::uint8_t* p = &dst[(std::size_t(y) * width + x) * 4];
      EXPECT_EQ(p[0], std::uint8_t(x >> 8));
      EXPECT_EQ(p[1], std::uint8_t(y));
      EXPECT_EQ(p[2], std::uint8_t(x));
      EXPECT_EQ(p[3], 255);
    }
  }
}

TEST(BgrxToRgba, a_frame_shorter_than_its_rows_is_a_buffer_mismatch) {
  std::vector<std::uint8_t> src(10 * 4 * 2 - 4);
  std::vector<std::uint8_t> dst(10 * 4 * 2);
  auto converted = bgrx_to_rgba(src.data(), src.size(), 10, 2, dst.data(), 40);
  ASSERT_FALSE(converted.ok());
  EXPECT_EQ(converted.error().detail(), "Image buffer mismatch");
  EXPECT_EQ(converted.error().kind(), AppError::Kind::CaptureFailed);
}

}  // namespace
}  // namespace pixtrove::platform
