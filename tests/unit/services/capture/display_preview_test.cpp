// The recording's display list: ids, order, index matching and thumbnails, with
// displays from a fake backend.
#include "services/capture/display_preview.h"

#include <gtest/gtest.h>

#include <QImage>

#include "core/base64.h"
#include "core/runtime.h"
#include "unit/services/capture/fake_display_backend.h"

namespace pixtrove {
namespace {

// The hash starts at 5381 and folds in left, top, width and height in that order, h * 33 + v each
// time. For 0, 0, 1920, 1080 that gives 5381 * 33^4 + 1920 * 33 + 1080 = 6381505341.
TEST(DisplayPreview, id_is_the_rectangle_hash_below_two_to_the_63) {
  std::uint64_t h = 5381;
  for (std::int64_t v : {0, 0, 1920, 1080}) h = h * 33 + std::uint64_t(v);
  EXPECT_EQ(preview_display_id(0, 0, 1920, 1080), h);
  // Even extreme coordinates stay below 2^53, up to which a double holds every integer exactly.
  EXPECT_LT(preview_display_id(-32767, -32767, 65534, 65534), std::uint64_t{1} << 53);
  // Two displays of one size differ by position alone: left is multiplied by 33^3, so these ids
  // lie 68999040 apart.
  EXPECT_NE(preview_display_id(0, 0, 1920, 1080), preview_display_id(1920, 0, 1920, 1080));
  EXPECT_EQ(preview_display_id(-1, -1, 1, 1) >> 63, 0u);
}

TEST(DisplayPreview, sorted_by_position_with_the_grab_index_of_each) {
  // A is second in the backend but leftmost on the desktop, so sorting has to move it while it
  // keeps grab index 1. The display of no size must not be listed.
  test_support::FakeDisplayBackend fake(
      {{0, 0, 1024, 768, true, "B"}, {-1280, 0, 1280, 720, false, "A"}, {0, 768, 0, 0, false, "empty"}});
  test_support::ScopedDisplayBackend scoped(fake);
  auto displays = list_preview_displays([](std::int32_t x, std::int32_t) { return x < 0 ? 2.0 : 1.0; });
  ASSERT_TRUE(displays.ok());
  ASSERT_EQ(displays->size(), 2u);
  sort_preview_displays(*displays);
  EXPECT_EQ((*displays)[0].left, -1280);
  EXPECT_EQ((*displays)[0].dxgi_index, 1u);
  EXPECT_EQ((*displays)[0].scale_factor, 2.0);
  EXPECT_FALSE((*displays)[0].primary);
  EXPECT_EQ((*displays)[1].dxgi_index, 0u);
  EXPECT_TRUE((*displays)[1].primary);
  EXPECT_EQ((*displays)[1].id, preview_display_id(0, 0, 1024, 768));
}

TEST(DisplayPreview, thumbnails_are_at_most_960_pixels_and_empty_for_a_display_out_of_range) {
  // One display is scaled by 1/4, one by 3/4, and the 800 pixel one is not enlarged.
  test_support::FakeDisplayBackend fake({{0, 0, 3840, 2160, true, "A"}, {3840, 0, 1280, 1024, false, "B"},
                                         {5120, 0, 800, 600, false, "C"}});
  test_support::ScopedDisplayBackend scoped(fake);
  auto displays = list_preview_displays(nullptr);
  ASSERT_TRUE(displays.ok());
  sort_preview_displays(*displays);
  const auto thumbnails = capture_display_thumbnails(*displays, grabbable_display_count());
  ASSERT_EQ(thumbnails.size(), 3u);
  const QSize expected[] = {{960, 540}, {960, 768}, {800, 600}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(thumbnails[i].first, (*displays)[i].id);
    const std::string& url = thumbnails[i].second;
    ASSERT_EQ(url.rfind("data:image/jpeg;base64,", 0), 0u);
    // 23 is the length of the prefix checked above.
    auto bytes = base64_decode(std::string_view(url).substr(23));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(QImage::fromData(QByteArray(bytes->data(), qsizetype(bytes->size())), "JPEG").size(), expected[i]);
  }
  // Index 3 of 3 is one past the last display.
  EXPECT_EQ(display_thumbnail_data_url(3, 3), "");
  // A failed grab gives the same empty string as a bad index, not an error.
  fake.fail_grabs("gone");
  EXPECT_EQ(display_thumbnail_data_url(0, 3), "");
}

TEST(DisplayPreview, the_grab_memory_goes_after_a_rest_without_another_grab) {
  runtime::start();
  test_support::FakeDisplayBackend fake({{0, 0, 64, 48, true, "A"}});
  test_support::ScopedDisplayBackend scoped(fake);
  release_grab_memory_after_rest(std::chrono::milliseconds(300));
  // This grab must call off the pending release: the 800 ms waited next run well past the 300 ms
  // rest, yet nothing may be released.
  ASSERT_TRUE(capture_display_rgba(0).ok());  // within the rest
  EXPECT_FALSE(fake.released_within(std::chrono::milliseconds(800)));

  // The thumbnails' own, after the app's rest.
  EXPECT_NE(display_thumbnail_data_url(0, 1), "");
  // The fake's release count is never reset, so this check relies on none having happened so far.
  EXPECT_FALSE(fake.released_within(kCaptureMemoryRest / 2));
  EXPECT_TRUE(fake.released_within(kCaptureMemoryRest + std::chrono::seconds(5)));
}

}  // namespace
}  // namespace pixtrove
