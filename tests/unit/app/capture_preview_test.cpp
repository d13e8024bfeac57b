// Where the capture preview toast goes: the primary monitor (the one holding the
// desktop's origin), cut to the work area, and the toast's corner inside it.
#include "windows/capture_preview_window.h"

#include <gtest/gtest.h>

namespace pixtrove {
namespace {

using platform::Display;
using platform::WorkArea;

// The expected corners fit a toast of 280 by 200 px. For the area 48, 0, 1872, 1080 that gives 48
// + 1872 - 18 - 280 = 1622 and 0 + 1080 - 18 - 200 = 862. The result is not clamped: an area of
// 200 by 100 puts the corner at -98, -118, outside it.
TEST(CapturePreview, toast_sits_18_px_inside_the_work_area_corner) {
  struct Case {
    const char* what;
    std::optional<DesktopRect> area;
    PreviewPosition at;
  } cases[] = {
      {"taskbar at the bottom", DesktopRect{0, 0, 1920, 1040}, {1622, 822}},
      {"taskbar on the left", DesktopRect{48, 0, 1872, 1080}, {1622, 862}},
      {"taskbar at the top", DesktopRect{0, 40, 1920, 1040}, {1622, 862}},
      {"test desktop monitor A", DesktopRect{0, 0, 1280, 720}, {982, 502}},
      {"negative origin", DesktopRect{-1280, -200, 1280, 1024}, {-298, 606}},
      {"smaller than the toast", DesktopRect{0, 0, 200, 100}, {-98, -118}},
      {"no primary monitor", std::nullopt, {100, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(capture_preview_position(c.area), c.at);
  }
}

TEST(CapturePreview, primary_work_area_is_the_origin_monitor_cut_to_the_work_area) {
  // The monitor at the origin comes second, so code that takes the first entry fails these rows.
  const std::vector<Display> two = {{1280, 0, 1024, 768, false, "B"}, {0, 0, 1280, 720, false, "A"}};
  // The flag sits on the left monitor while the right one holds the origin, so the two ways of
  // choosing give different answers.
  const std::vector<Display> left_of_origin = {{-1920, 0, 1920, 1080, true, "L"}, {0, 0, 2560, 1440, false, "R"}};
  struct Case {
    const char* what;
    std::vector<Display> displays;
    std::optional<WorkArea> work;
    std::optional<DesktopRect> area;
  } cases[] = {
      {"no work area: the whole monitor", two, std::nullopt, DesktopRect{0, 0, 1280, 720}},
      {"work area over the whole desktop", two, WorkArea{0, 0, 2304, 768}, DesktopRect{0, 0, 1280, 720}},
      {"bottom panel", two, WorkArea{0, 0, 2304, 700}, DesktopRect{0, 0, 1280, 700}},
      {"left dock", two, WorkArea{64, 24, 2240, 744}, DesktopRect{64, 24, 1216, 696}},
      {"work area elsewhere", two, WorkArea{1400, 0, 500, 500}, DesktopRect{0, 0, 1280, 720}},
      {"the origin's monitor, not the flagged one", left_of_origin, WorkArea{-1920, 0, 4480, 1400},
       DesktopRect{0, 0, 2560, 1400}},
      {"nothing at the origin", {{100, 0, 800, 600, true, "X"}}, std::nullopt, std::nullopt},
      {"no monitors", {}, WorkArea{0, 0, 800, 600}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cut is an intersection: the left dock's area ends at 64 + 2240 = 2304, the monitor at
    // 1280, which leaves a width of 1280 - 64 = 1216. When the two do not overlap, the whole
    // monitor is the answer.
    EXPECT_EQ(primary_work_area(c.displays, c.work), c.area);
  }
}

}  // namespace
}  // namespace pixtrove
