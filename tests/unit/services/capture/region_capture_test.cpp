// The frozen desktop and the overlay's initial data, with displays from a fake
// backend; the window rectangle and the scale keys as tables.
#include "services/capture/region_capture.h"

#include <QImage>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/runtime.h"
#include "state/app_state.h"
#include "unit/services/capture/fake_display_backend.h"
#include "unit/temp_dir.h"

namespace pixtrove {
namespace {

// The overlay's texts follow the language in the settings.
void with_settings() {
  // The state is registered once for the whole process, by whichever test runs first; the check
  // lets every test call this, in any order or alone.
  if (!app_state_registered()) register_app_state(std::make_unique<AppState>());
}

using nlohmann::ordered_json;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The hand-over file decoded by Qt's PNG reader, as RGBA bytes.
QImage decoded(const std::string& bytes) {
  QImage image;
  // Data that cannot be decoded leaves a null image, and converting that gives a null image again,
  // so the callers' size checks fail instead of a crash following.
  image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), qsizetype(bytes.size()), "PNG");
  return image.convertToFormat(QImage::Format_RGBA8888);
}

// There is no bounds check here: the coordinates must lie inside an image that was decoded
// successfully and has four bytes per pixel.
std::array<std::uint8_t, 4> png_pixel(const QImage& image, int x, int y) {
  const uchar* p = image.constScanLine(y) + std::size_t(x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(PrepareRegionOverlay, test_monitor_layout_gives_the_composed_desktop_and_its_data) {
  with_settings();
  // The test desktop: A 1280x720+0+0, B 1024x768+1280+0; B listed first by the server.
  test_support::FakeDisplayBackend fake({{1280, 0, 1024, 768, false, "B"}, {0, 0, 1280, 720, true, "A"}});
  test_support::ScopedDisplayBackend scoped(fake);
  testing::TempDir dir;
  const auto image = dir.path() / kRegionOverlayImageName;

  // The hook shows the picture and restarts the page before the file is written.
  ordered_json handed;
  // Starts as true so that the check below fails in two cases: when the file already exists as the
  // hook runs, and when the hook is never called.
  bool file_then = true;
  auto init = prepare_region_overlay(image, {0, 0, 2304, 768},
                                     [&](const RgbaImage& desktop, const DesktopRect& rect, const ordered_json& payload) {
                                       EXPECT_EQ(desktop.width, 2304u);
                                       EXPECT_EQ(rect.width, 2304u);
                                       handed = payload;
                                       file_then = std::filesystem::exists(image);
                                     });
  ASSERT_TRUE(init.ok()) << init.error().message();
  EXPECT_FALSE(file_then);
  const ordered_json& p = *init;
  EXPECT_EQ(handed, p);
  // ordered_json keeps the order of insertion, so this fixes the order of the payload's keys as
  // well as their names.
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"screens", "virtualOrigin", "virtualSize", "primaryBounds", "strings",
                                            "lang", "virtualDesktopImagePath", "desktopImageSize", "ready"}));
  EXPECT_EQ(p["screens"].size(), 2u);
  // The backend lists B first, yet A comes first here: the screens are ordered by position. Being
  // primary does not decide it, as the test with a monitor on the left shows, where the other one
  // leads.
  EXPECT_EQ(p["screens"][0]["bounds"], (ordered_json{{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 720}}));
  EXPECT_EQ(p["screens"][1]["bounds"]["x"], 1280);
  EXPECT_EQ(p["screens"][0]["scaleFactor"], 1.0);
  EXPECT_EQ(p["primaryBounds"]["width"], 1280);
  EXPECT_EQ(p["virtualSize"], (ordered_json{{"width", 2304}, {"height", 768}}));
  EXPECT_EQ(p["desktopImageSize"], p["virtualSize"]);
  EXPECT_EQ(p["virtualDesktopImagePath"], image.string());
  EXPECT_EQ(p["strings"]["hint"],
            "No tool chosen: drag over an area or click a monitor and it is saved at once \u00b7 To draw, choose a tool "
            "first: the whole desktop becomes the selection, narrow it with its handles \u00b7 Enter or Done saves "
            "\u00b7 Esc or right-click cancels");
  EXPECT_EQ(p["strings"]["pixelBlockLabel"], "Pixel size");
  EXPECT_EQ(p["ready"], true);

  const std::string bytes = read_file(image);
  EXPECT_EQ(bytes.substr(1, 3), "PNG");
  // The limit is one byte per pixel, 1769472 in all, a quarter of the raw RGBA size. A file stored
  // without compression would fail.
  EXPECT_LT(bytes.size(), 2304u * 768) << "the picture's plain areas compress";
  const QImage png = decoded(bytes);
  ASSERT_EQ(png.size(), QSize(2304, 768));
  // The fake paints red from the desktop x, green from the desktop y, both modulo 256, and blue as
  // 7 times the display's index in the backend's list. At x 1300, y 767 on B, index 0, that gives
  // 20, 255 and 0.
  EXPECT_EQ(png_pixel(png, 5, 7), (std::array<std::uint8_t, 4>{5, 7, 7, 255}));          // A, index 1
  EXPECT_EQ(png_pixel(png, 1300, 767), (std::array<std::uint8_t, 4>{std::uint8_t(1300), std::uint8_t(767), 0, 255}));
  EXPECT_EQ(png_pixel(png, 100, 730), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));        // below A: transparent
  // Only the owner may read or write the file, since it shows the whole desktop; the mask leaves
  // out everything but the ordinary permission bits.
  EXPECT_EQ(std::filesystem::status(image).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The canvas is kept between freezes: an area no monitor covers must be transparent
// again, whatever an earlier freeze of the same or another size left there.
TEST(PrepareRegionOverlay, each_freeze_shows_only_its_own_desktop) {
  with_settings();
  struct Step {
    std::vector<platform::Display> layout;
    int probe_x, probe_y;
    std::array<std::uint8_t, 4> want;
  };
  const std::vector<platform::Display> whole = {{0, 0, 200, 100, true, "W"}};
  const std::vector<platform::Display> pair = {{0, 0, 100, 100, true, "A"}, {100, 0, 100, 50, false, "B"}};
  const std::vector<platform::Display> wider = {{0, 0, 300, 100, true, "W"}};
  // The order matters, as each probe looks for remains of the step before. The whole screen and
  // the pair both make a 200x100 canvas, so the second step tests reuse at equal size; the step
  // from wider to pair tests a shrinking one. B is only 50 high, which leaves y 80 uncovered.
  const Step steps[] = {
      {whole, 150, 80, {150, 80, 0, 255}},
      {pair, 150, 80, {0, 0, 0, 0}},  // below B: nothing of the whole screen before
      {whole, 150, 80, {150, 80, 0, 255}},
      {wider, 250, 99, {250, 99, 0, 255}},
      {pair, 150, 80, {0, 0, 0, 0}},
      {pair, 150, 20, {150, 20, 7, 255}},
  };
  test_support::FakeDisplayBackend fake(whole);
  test_support::ScopedDisplayBackend scoped(fake);
  testing::TempDir dir;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    fake.set_displays(step.layout);
    // The 1x1 rectangle passed here does not limit the picture: its size comes from the displays,
    // or the probes would lie outside it.
    auto init = prepare_region_overlay(dir.path() / "d.png", {0, 0, 1, 1});
    ASSERT_TRUE(init.ok()) << "step " << i << ": " << init.error().message();
    const QImage png = decoded(read_file(dir.path() / "d.png"));
    EXPECT_EQ(png_pixel(png, step.probe_x, step.probe_y), step.want) << "step " << i;
  }
}

// A closed overlay lets its desktop canvas and the grab's memory go after a rest, but
// never those of an opening that came within the rest: its window shows that canvas.
TEST(PrepareRegionOverlay, the_canvas_goes_after_a_rest_without_a_freeze_and_never_from_under_a_later_one) {
  with_settings();
  runtime::start();
  test_support::FakeDisplayBackend fake({{0, 0, 200, 100, true, "W"}});
  test_support::ScopedDisplayBackend scoped(fake);
  testing::TempDir dir;
  // Points at the canvas itself, not at a copy. It is read after the freeze has returned and even
  // after the memory was let go, so the image object has to stay where it is while only its pixels
  // come and go.
  const RgbaImage* shown = nullptr;
  const auto freeze = [&] {
    auto init = prepare_region_overlay(dir.path() / "d.png", {0, 0, 1, 1},
                                       [&](const RgbaImage& desktop, const DesktopRect&, const ordered_json&) {
                                         shown = &desktop;
                                       });
    ASSERT_TRUE(init.ok()) << init.error().message();
  };

  freeze();
  release_region_overlay_memory_after_rest(std::chrono::milliseconds(300));
  freeze();  // the next opening, within the rest
  // Waits 800 ms, well beyond the 300 ms rest, so a release still pending from before the second
  // freeze would show up here.
  ASSERT_FALSE(fake.released_within(std::chrono::milliseconds(800)));
  ASSERT_NE(shown, nullptr);
  ASSERT_EQ(shown->pixels.size(), 200u * 100 * 4) << "the open overlay's canvas was let go";
  // Red holds the x coordinate, so pixel 150 of row 40, at byte 32600, must read 150: the memory
  // is still there and so is the picture.
  EXPECT_EQ(shown->pixels[(std::size_t{40} * 200 + 150) * 4], 150);

  // This time no freeze follows, so the release must happen. The rest is short to keep the test
  // quick, while the long wait below only matters on a slow machine.
  release_region_overlay_memory_after_rest(std::chrono::milliseconds(10));
  ASSERT_TRUE(fake.released_within(std::chrono::seconds(10)));
  // This read relies on the canvas being emptied by the time the backend's release is seen; with
  // the two steps the other way round the check could come too early.
  EXPECT_TRUE(shown->pixels.empty());
  // The next freeze makes it again.
  freeze();
  // The hook has set the pointer anew, and the canvas is back at its full 80000 bytes. The next
  // check reads the green value of the very last pixel, which is its y, 99.
  ASSERT_EQ(shown->pixels.size(), 200u * 100 * 4);
  EXPECT_EQ(shown->pixels[(std::size_t{99} * 200 + 199) * 4 + 1], 99);
  EXPECT_EQ(decoded(read_file(dir.path() / "d.png")).size(), QSize(200, 100));
}

TEST(PrepareRegionOverlay, a_monitor_left_of_the_primary_moves_the_origin) {
  with_settings();
  test_support::FakeDisplayBackend fake({{0, 0, 1920, 1080, true, "main"}, {-1920, 0, 1920, 1080, false, "left"}});
  test_support::ScopedDisplayBackend scoped(fake);
  testing::TempDir dir;
  auto init = prepare_region_overlay(dir.path() / "d.png", {0, 0, 1, 1});
  ASSERT_TRUE(init.ok());
  EXPECT_EQ((*init)["virtualOrigin"], (ordered_json{{"x", -1920}, {"y", 0}}));
  EXPECT_EQ((*init)["screens"][0]["bounds"]["x"], -1920);
  EXPECT_EQ((*init)["primaryBounds"]["x"], 0);
  const QImage png = decoded(read_file(dir.path() / "d.png"));
  // Column 0 of the picture is desktop x -1920, which is 128 as a byte. A fake pixel counted from
  // the monitor's own edge would be 0, so this tells the two apart.
  EXPECT_EQ(png_pixel(png, 0, 0)[0], std::uint8_t(-1920));
  // The primary's left edge, desktop x 0, lands in picture column 1920: the origin is subtracted
  // from every position.
  EXPECT_EQ(png_pixel(png, 1920, 0)[0], 0);
  // The window covers both monitors from the payload's negative origin; the 1x1 fallback plays no
  // part when the payload has all values.
  EXPECT_EQ(region_overlay_window_rect(*init, {0, 0, 1, 1}), (DesktopRect{-1920, 0, 3840, 1080}));
}

// Each case installs its backend in a block of its own, so one is removed before the next is set.
TEST(PrepareRegionOverlay, failures_end_the_freeze_with_their_reason) {
  with_settings();
  testing::TempDir dir;
  test_support::FakeDisplayBackend none({});
  {
    test_support::ScopedDisplayBackend scoped(none);
    auto init = prepare_region_overlay(dir.path() / "d.png", {0, 0, 10, 10});
    ASSERT_FALSE(init.ok());
    EXPECT_EQ(init.error().message(), "Capture failed: No displays found");
  }
  test_support::FakeDisplayBackend failing({{0, 0, 100, 100, true, ""}});
  failing.fail_grabs("connection reset");
  {
    test_support::ScopedDisplayBackend scoped(failing);
    auto init = prepare_region_overlay(dir.path() / "d.png", {0, 0, 100, 100});
    ASSERT_FALSE(init.ok());
    // The message joins three parts: the general prefix, the index of the display that failed and
    // the backend's own text.
    EXPECT_EQ(init.error().message(), "Capture failed: Display 0: connection reset");
    // The grab failed before there was a picture, so no empty or partial file may be left at the
    // path.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "d.png"));
  }
  test_support::FakeDisplayBackend fine({{0, 0, 100, 100, true, ""}});
  {
    test_support::ScopedDisplayBackend scoped(fine);
    // The link points to a name that does not exist. Opening it in the ordinary way for writing
    // would create that file, so the check below proves that the writer did not follow the link.
    std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "link.png");
    auto init = prepare_region_overlay(dir.path() / "link.png", {0, 0, 100, 100});
    ASSERT_FALSE(init.ok());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
  }
}

TEST(OverlayImage, every_pixel_comes_back_exactly) {
  // A 1-pixel image, a 1-wide column, a short wide strip, and noise that does not
  // compress (its output passes several of the compressor's buffers).
  std::uint32_t seed = 12345;
  // The seed runs on from one image to the next, so no two images repeat the same noise.
  const auto noise = [&] { return std::uint8_t((seed = seed * 1103515245u + 12345u) >> 16); };
  for (const auto& [width, height] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 1}, {1, 7}, {333, 2}, {700, 500}}) {
    RgbaImage image = RgbaImage::transparent(width, height);
    // The noise covers alpha as well, so colours under low or zero alpha must survive too; a
    // detour through premultiplied colours would lose them.
    for (auto& v : image.pixels) v = noise();
    auto bytes = overlay_image_bytes(image);
    ASSERT_TRUE(bytes.ok());
    const QImage png = decoded(*bytes);
    ASSERT_EQ(png.size(), QSize(int(width), int(height)));
    for (std::uint32_t y = 0; y < height; ++y) {
      ASSERT_EQ(0, std::memcmp(png.constScanLine(int(y)), image.pixels.data() + std::size_t{y} * width * 4, width * 4))
          << width << "x" << height << " row " << y;
    }
  }
}

TEST(RegionOverlayWindowRect, origin_and_size_from_the_payload_over_the_fallback) {
  const DesktopRect fallback{5, 6, 700, 800};
  struct Case {
    const char* payload;
    DesktopRect expected;
  };
  // Values are replaced one by one. A fraction such as 10.5, a negative size or a missing or
  // wrongly typed entry takes the fallback, a size of 0 becomes 1, and desktopImageSize goes
  // before virtualSize. A height of 4294967297 is one above 2 to the power of 32 and keeps only
  // its low 32 bits, hence 1.
  const Case cases[] = {
      {R"({"virtualOrigin":{"x":10.5,"y":-20},"virtualSize":{"width":300,"height":200}})", {5, -20, 300, 200}},
      {R"({"virtualOrigin":{"x":-1920,"y":0},"desktopImageSize":{"width":0},"virtualSize":{"width":9}})", {-1920, 0, 1, 800}},
      {R"({"virtualOrigin":{"x":1}})", {1, 6, 700, 800}},
      {R"({"virtualSize":"wide"})", {5, 6, 700, 800}},
      {R"({"virtualSize":{"width":-4,"height":4294967297}})", {5, 6, 700, 1}},
      {R"([1,2])", {5, 6, 700, 800}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(region_overlay_window_rect(ordered_json::parse(c.payload), fallback), c.expected) << c.payload;
  }
}

TEST(RegionOverlayInit, scale_keys_and_the_placeholder) {
  with_settings();
  ordered_json p = ordered_json::parse(R"({"virtualSize":{"height":768}})");
  // Logical sizes are the physical ones divided by the scale: 768 / 2 is 384, and the width
  // missing from the payload counts as 0.
  set_init_scale(p, 2.0);
  EXPECT_EQ(p["windowScaleFactor"], 2.0);
  EXPECT_EQ(p["logicalSize"], (ordered_json{{"width", 0.0}, {"height", 384.0}}));
  // Dividing by zero has no finite result, and JSON has no number for that, so the size becomes
  // null while the scale itself is kept as 0.
  set_init_scale(p, 0.0);
  EXPECT_TRUE(p["logicalSize"]["height"].is_null());
  EXPECT_TRUE(p["windowScaleFactor"] == 0.0);

  set_init_surface(p, 2304, 768, 1.0);
  EXPECT_EQ(p["overlaySurface"], (ordered_json{{"physicalWidth", 2304}, {"physicalHeight", 768}, {"logicalWidth", 2304.0},
                                              {"logicalHeight", 768.0}, {"scaleFactor", 1.0}}));
  // Setting the surface also replaces the logicalSize left over from the zero scale above, so the
  // two cannot disagree.
  EXPECT_EQ(p["logicalSize"]["width"], 2304.0);

  const ordered_json placeholder = region_overlay_placeholder_init({0, 0, 2304, 768});
  // Only the full payload carries "ready", so its absence marks this one as provisional. With no
  // displays known yet, the primary bounds are taken from the given rectangle.
  EXPECT_FALSE(placeholder.contains("ready"));
  EXPECT_TRUE(placeholder["screens"].empty());
  EXPECT_EQ(placeholder["strings"]["hint"], "");
  EXPECT_EQ(placeholder["primaryBounds"]["width"], 2304);
}

}  // namespace
}  // namespace pixtrove
