// Monitor matching, placements and the desktop rectangle as tables; grabs through
// a fake display backend (negative origins, a missing display).
#include "services/capture/display_grab.h"

#include <gtest/gtest.h>

#include "unit/services/capture/fake_display_backend.h"

namespace pixtrove {
namespace {

// Checks how monitors are paired with display outputs, placed on a shared canvas and grabbed. The
// geometry tests call the functions directly with literal rectangles; the last tests install a
// fake backend for their scope and go through the public grab calls. Monitors are given by their
// edges but outputs by origin and size, so this helper turns the second form into the first.
// Matching also carries state from call to call: a list of flags marks the outputs already taken.
MonitorRect mon(std::int32_t l, std::int32_t t, std::int32_t w, std::int32_t h) { return {l, t, l + w, t + h, false}; }

// Near allows up to 2 pixels of difference in place and size; beyond that just an equal size
// helps. So an output 3 pixels away matches at 1920 wide but not at 1921. The empty monitor equals
// its output in every value and must still find none.
TEST(MatchMonitorOutput, passes_in_order_exact_near_then_same_size) {
  struct Case {
    const char* name;
    MonitorRect monitor;
    std::vector<OutputRect> outputs;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {"exact, outputs listed the other way round", mon(1920, 0, 1920, 1080), {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}, 1},
      {"near: 1 pixel off in place and size", mon(0, 0, 1920, 1080), {{1, 1, 1921, 1081}}, 0},
      {"near: 2 pixels off", mon(0, 0, 1920, 1080), {{2, 0, 1922, 1080}}, 0},
      {"same size, 3 pixels away", mon(0, 0, 1920, 1080), {{3, 0, 1920, 1080}}, 0},
      {"3 pixels away and 1 wider: no match", mon(0, 0, 1920, 1080), {{3, 0, 1921, 1080}}, std::nullopt},
      {"exact wins over an earlier near one", mon(0, 0, 1920, 1080), {{1, 0, 1920, 1080}, {0, 0, 1920, 1080}}, 1},
      {"empty monitor", {10, 10, 10, 20, false}, {{10, 10, 0, 10}}, std::nullopt},
      {"no outputs", mon(0, 0, 800, 600), {}, std::nullopt},
      {"negative origin", mon(-1920, -200, 1920, 1080), {{0, 0, 1920, 1080}, {-1920, -200, 1920, 1080}}, 1},
  };
  for (const Case& c : cases) {
    // Fresh flags for each case, since a match marks its output as taken and would spoil the next
    // case.
    std::vector<std::uint8_t> used(c.outputs.size(), 0);
    EXPECT_EQ(match_monitor_output(c.monitor, c.outputs, used), c.expected) << c.name;
    if (c.expected) {
      EXPECT_EQ(used[*c.expected], 1) << c.name;
    }
  }
}

TEST(MatchMonitorOutput, a_taken_output_is_never_matched_again_and_short_flags_count_as_taken) {
  const std::vector<OutputRect> outputs = {{500, 500, 1280, 720}, {900, 900, 1280, 720}};
  std::vector<std::uint8_t> used(2, 0);
  // Two monitors of one size with no exact or near output: first and second free output in order.
  EXPECT_EQ(match_monitor_output(mon(0, 0, 1280, 720), outputs, used), 0u);
  // The same flags are passed on: the first call took output 0, so this one gets output 1 and the
  // third finds nothing.
  EXPECT_EQ(match_monitor_output(mon(1280, 0, 1280, 720), outputs, used), 1u);
  EXPECT_EQ(match_monitor_output(mon(2560, 0, 1280, 720), outputs, used), std::nullopt);

  // One flag for two outputs: output 1 fits this monitor exactly but has no flag, so it counts as
  // taken and the match falls back to output 0 of the same size.
  std::vector<std::uint8_t> short_flags(1, 0);
  EXPECT_EQ(match_monitor_output(mon(900, 900, 1280, 720), outputs, short_flags), 0u);
}

TEST(PlaceMonitor, offsets_from_the_canvas_origin_clamped_and_empty_monitors_dropped) {
  const std::vector<OutputRect> outputs = {{-1920, 0, 1920, 1080}, {0, 0, 1920, 1080}};
  std::vector<std::uint8_t> used(2, 0);
  // The canvas origin is the left edge of the left monitor, so offsets become non-negative: -1920
  // - (-1920) = 0 and 0 - (-1920) = 1920.
  MatchContext ctx{outputs, used, -1920, 0};
  auto left = region_overlay_output_match(ctx, 0, mon(-1920, 0, 1920, 1080));
  auto right = build_monitor_tile(ctx, 1, mon(0, 0, 1920, 1080));
  ASSERT_TRUE(left && right);
  EXPECT_EQ(left->display_index, 0u);
  EXPECT_EQ(left->offset_x, 0u);
  EXPECT_EQ(right->display_index, 1u);
  EXPECT_EQ(right->offset_x, 1920u);
  EXPECT_EQ(right->width, 1920u);

  // With the origin at 100, 100 the offset would be 0 - 100 = -100; it is held at 0 because
  // offsets are unsigned.
  MatchContext later_origin{outputs, used, 100, 100};
  auto clamped = region_overlay_output_match(later_origin, 2, mon(0, 0, 50, 50));
  ASSERT_TRUE(clamped);
  // A 50 x 50 monitor fits neither output, yet it still gets a placement, just without a display
  // to grab from.
  EXPECT_EQ(clamped->display_index, std::nullopt);
  EXPECT_EQ(clamped->offset_x, 0u);
  EXPECT_EQ(clamped->offset_y, 0u);
  // Equal left and right edges make the width 0, so no placement is returned.
  EXPECT_FALSE(region_overlay_output_match(ctx, 3, {10, 0, 10, 50, false}));
}

TEST(UnionRect, bounds_of_the_non_empty_rectangles) {
  struct Case {
    std::vector<OutputRect> rects;
    std::optional<DesktopRect> expected;
  };
  // The side-by-side pair gives a width of 1280 + 1024 = 2304 and the larger height, 768. The 0 x
  // 5000 rectangle must not stretch the height, and without a non-empty rectangle there is no
  // result at all.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{0, 0, 0, 10}, {5, 5, 10, 0}}, std::nullopt},
      {{{0, 0, 1280, 720}, {1280, 0, 1024, 768}}, DesktopRect{0, 0, 2304, 768}},
      {{{-1920, 0, 1920, 1080}, {0, 0, 1920, 1080}, {0, 0, 0, 5000}}, DesktopRect{-1920, 0, 3840, 1080}},
      {{{0, -1080, 1920, 1080}, {0, 0, 1920, 1080}}, DesktopRect{0, -1080, 1920, 2160}},
  };
  for (const Case& c : cases) EXPECT_EQ(union_rect(c.rects), c.expected);
}

TEST(CopyImageAtOffset, clips_to_the_canvas_and_replaces_without_blending) {
  RgbaImage canvas = RgbaImage::transparent(4, 3);
  RgbaImage source{3, 2, std::vector<std::uint8_t>(3 * 2 * 4, 0)};
  // Bytes run from 1 to 24, so the source's first pixel starts with 1 and its second with 5, which
  // identifies each pixel once copied.
  for (std::size_t i = 0; i < source.pixels.size(); ++i) source.pixels[i] = std::uint8_t(i + 1);
  copy_image_at_offset(canvas, source, 2, 2);  // only the top-left 2 × 1 fits
  // The source pixel has an alpha of just 4, so blending over the transparent canvas would not
  // leave its red value of 1 as it is.
  EXPECT_EQ(canvas.pixels[(2 * 4 + 2) * 4], 1);
  EXPECT_EQ(canvas.pixels[(2 * 4 + 3) * 4], 5);
  EXPECT_EQ(canvas.pixels[(1 * 4 + 2) * 4], 0);
  const auto before = canvas.pixels;
  // Offsets equal to the canvas width or height lie just outside, so nothing may be written.
  copy_image_at_offset(canvas, source, 4, 0);
  copy_image_at_offset(canvas, source, 0, 3);
  EXPECT_EQ(canvas.pixels, before);
}

TEST(DisplayBackendFake, grabs_by_index_and_bounds_follow_negative_origins) {
  test_support::FakeDisplayBackend fake({{-1920, -120, 1920, 1080, false, "left"}, {0, 0, 1280, 720, true, "main"}});
  // Declared after the fake, so the backend is uninstalled before the fake it refers to is
  // destroyed.
  test_support::ScopedDisplayBackend scoped(fake);

  // Across, -1920 to 1280 is 3200; down, -120 to 960 is 1080, as the right display ends higher, at
  // 720.
  EXPECT_EQ(virtual_desktop_bounds(), (DesktopRect{-1920, -120, 3200, 1080}));
  auto monitors = list_monitors();
  ASSERT_TRUE(monitors.ok());
  EXPECT_EQ((*monitors)[0].left, -1920);
  EXPECT_TRUE((*monitors)[1].primary);

  auto image = capture_display_rgba(1);
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(image->width, 1280u);
  EXPECT_EQ(image->pixels[3], 255);
  EXPECT_EQ(image->pixels[0], test_support::FakeDisplayBackend::red_of(0, 0));

  // Indexes start at 0, so with two displays 2 is the first one missing.
  auto missing = capture_display_rgba(2);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Capture failed: Display 2 not found");

  fake.fail_grabs("connection reset");
  // Display 0 exists, so this error comes from the backend itself and gets the same "Capture
  // failed: " prefix.
  auto failed = capture_display_rgba(0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Capture failed: connection reset");
}

TEST(DisplayBackendFake, no_displays_give_the_one_pixel_bounds) {
  test_support::FakeDisplayBackend fake({});
  test_support::ScopedDisplayBackend scoped(fake);
  // Unlike union_rect, which returns nothing for an empty list, the desktop bounds fall back to a
  // rectangle that still has a width and a height.
  EXPECT_EQ(virtual_desktop_bounds(), (DesktopRect{0, 0, 1, 1}));
}

}  // namespace
}  // namespace pixtrove
