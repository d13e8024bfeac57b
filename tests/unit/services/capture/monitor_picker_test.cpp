// The monitor picker's session with displays from a fake backend: the language
// rule, the cards and their previews, the desktop file, the failures, the save's
// grab when the layout changed, and the page's initial data.
#include "services/capture/monitor_picker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "core/base64.h"
#include "core/runtime.h"
#include "services/capture/image_scale.h"
#include "unit/services/capture/fake_display_backend.h"
#include "unit/temp_dir.h"

namespace pixtrove {
namespace {

using nlohmann::ordered_json;

// Measures a preview by decoding it. A wrong prefix or bad base64 gives an invalid QSize and
// undecodable bytes give an empty one, so a broken preview fails the caller's size comparison
// without a separate error path.
QSize data_url_size(const std::string& url) {
  const std::string prefix = "data:image/jpeg;base64,";
  // Searching backwards from position 0 can only match at the start, so this is a starts-with
  // test.
  if (url.rfind(prefix, 0) != 0) return {};
  auto bytes = base64_decode(std::string_view(url).substr(prefix.size()));
  if (!bytes) return {};
  return QImage::fromData(QByteArray(bytes->data(), qsizetype(bytes->size())), "JPEG").size();
}

TEST(MonitorPickerLanguage, locale_rule_and_texts) {
  struct Case {
    const char* locale;
    PickerLanguage language;
  };
  // The code is matched without regard to case, as "DE" shows. Both a language without texts of
  // its own, such as "es", and the setting "auto" end up in English.
  for (const Case& c : std::initializer_list<Case>{{"de", PickerLanguage::German},
                                                   {"DE", PickerLanguage::German},
                                                   {"fr", PickerLanguage::French},
                                                   {"nl", PickerLanguage::Dutch},
                                                   {"en", PickerLanguage::English},
                                                   {"es", PickerLanguage::English},
                                                   {"auto", PickerLanguage::English},
                                                   {"", PickerLanguage::English}}) {
    EXPECT_EQ(picker_language(c.locale), c.language) << c.locale;
  }
  // The number is passed through as given, so callers count from 1; only the word in front of it
  // depends on the language.
  EXPECT_EQ(picker_tile_label(PickerLanguage::German, 2), "Monitor 2");
  EXPECT_EQ(picker_tile_label(PickerLanguage::French, 1), "\u00c9cran 1");
  EXPECT_EQ(picker_tile_label(PickerLanguage::English, 3), "Display 3");
  EXPECT_EQ(picker_tile_label(PickerLanguage::Dutch, 1), "Scherm 1");
  EXPECT_EQ(picker_strings(PickerLanguage::German).save, "Abspeichern");
  EXPECT_EQ(picker_strings(PickerLanguage::English).hint,
            "\u2190 / \u2192 to choose \u00b7 Enter to save \u00b7 Esc to cancel.");
  EXPECT_EQ(picker_strings(PickerLanguage::French).title, "Choisir un \u00e9cran");
}

TEST(ImageScale, long_side_rule) {
  struct Case {
    std::uint32_t w, h, limit, ew, eh;
  };
  // The longer side is brought down to the limit and the other follows in proportion: 11520x2160
  // at 8192 gives 2160 * 8192 / 11520 = 1536. An image already within the limit is not enlarged
  // (800x600 stays), and a side that would round to nothing is held at 1, as in 100000x1.
  for (const Case& c : std::initializer_list<Case>{{2560, 1440, 1280, 1280, 720},
                                                   {1920, 1080, 1280, 1280, 720},
                                                   {1280, 720, 1280, 1280, 720},
                                                   {11520, 2160, 8192, 8192, 1536},
                                                   {3840, 2160, 960, 960, 540},
                                                   {1280, 1024, 960, 960, 768},
                                                   {800, 600, 960, 800, 600},
                                                   {100000, 1, 960, 960, 1}}) {
    const auto [w, h] = fit_long_side(c.w, c.h, c.limit);
    EXPECT_EQ(w, c.ew) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.eh) << c.w << "x" << c.h;
  }
}

TEST(ImageScale, catmull_rom_keeps_flat_areas_and_edges_in_place) {
  // Left half red, right half blue; shrunk 4:1 and enlarged 1:3.
  RgbaImage image = RgbaImage::transparent(64, 8);
  for (std::uint32_t y = 0; y < 8; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      std::uint8_t* p = &image.pixels[(y * 64 + x) * 4];
      // Green is left at the zero the image starts with. Red and blue swap at x = 32, which gives
      // one hard vertical edge whose position can be followed through the resize.
      p[0] = x < 32 ? 200 : 0, p[2] = x < 32 ? 0 : 200, p[3] = 255;
    }
  }
  for (auto [w, h] : {std::pair{16u, 2u}, std::pair{192u, 24u}}) {
    const RgbaImage out = resize_catmull_rom(image, w, h);
    ASSERT_EQ(out.pixels.size(), std::size_t(w) * h * 4);
    const std::uint8_t* left = &out.pixels[0];
    const std::uint8_t* right = &out.pixels[(w - 1) * 4];
    // Exact values are expected because the outer pixels are far from the edge. At 64 to 16 the
    // filter reaches 8 source pixels to either side while the edge is about 30 away, so the
    // weights see one colour and must add up to exactly one, even where the border cuts them off.
    EXPECT_EQ(left[0], 200);
    EXPECT_EQ(left[2], 0);
    EXPECT_EQ(right[2], 200);
    EXPECT_EQ(left[3], 255);
    // The edge stays in the middle: the last red-ish pixel is just before w / 2.
    EXPECT_GT(out.pixels[(w / 2 - 2) * 4], 150) << w;
    // For w = 16 these two checks read the red of columns 6 and 9. Columns 7 and 8 touch the edge
    // and are skipped, because the filter mixes both colours there.
    EXPECT_LT(out.pixels[(w / 2 + 1) * 4], 50) << w;
  }
}

// Smooth colour ramps with a fine checker on top: something a JPEG and a resize
// both have work to do on.
RgbaImage busy_image(std::uint32_t w, std::uint32_t h) {
  // The cast to size_t comes first so that the product is not computed in 32 bits.
  RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &image.pixels[(std::size_t(y) * w + x) * 4];
      // Squares of 3x3 pixels alternate between adding 0 and 24 to red and green.
      const int checker = ((x / 3 + y / 3) % 2) * 24;
      // The ramps stop at 199, so with the checker the sum is at most 223 and does not wrap in a
      // byte. Blue does wrap, from 255 to 0 along diagonals, which adds hard edges.
      p[0] = std::uint8_t(x * 200 / w + checker), p[1] = std::uint8_t(y * 200 / h + checker),
      p[2] = std::uint8_t((x + y) % 256), p[3] = 255;
    }
  }
  return image;
}

TEST(ImageScale, a_large_jpeg_in_strips_decodes_to_the_pixels_of_a_one_piece_encode) {
  // Odd sizes: the last strip is short and the right edge ends inside an MCU.
  const RgbaImage image = busy_image(2401, 2203);
  // The third argument is the number of strips. One strip is the reference that the split encode
  // is held against.
  auto whole = encode_jpeg(image, 88, 1);
  auto strips = encode_jpeg(image, 88, 5);
  ASSERT_TRUE(whole.ok() && strips.ok());
  // These two bytes are the JPEG marker that defines a restart interval. Within compressed scan
  // data an 0xff byte is followed by a zero or a restart marker, so picture content cannot produce
  // a false match there.
  const std::string restart_interval("\xff\xdd", 2);
  EXPECT_EQ(whole->find(restart_interval), std::string::npos);
  EXPECT_NE(strips->find(restart_interval), std::string::npos);
  // Each restart pads to a whole byte, writes a marker and resets the DC prediction. Those costs
  // may add up to less than one percent here.
  EXPECT_LT(double(strips->size()), double(whole->size()) * 1.01);
  const QImage a = QImage::fromData(reinterpret_cast<const uchar*>(whole->data()), int(whole->size()));
  const QImage b = QImage::fromData(reinterpret_cast<const uchar*>(strips->data()), int(strips->size()));
  ASSERT_EQ(a.size(), QSize(2401, 2203));
  ASSERT_EQ(b.size(), a.size());
  // Exact equality is possible because splitting changes only how coefficients are coded, not
  // their values. A strip boundary off the MCU grid, or a wrong prediction at a strip's start,
  // would show up as differing pixels.
  EXPECT_TRUE(a == b);
}

TEST(ImageScale, previews_shrunk_by_a_box_first_look_as_catmull_rom_alone) {
  // Reductions of 3, 4 and 6 (a box of 2, 2 and 4 first) and 1.5 (Catmull-Rom alone).
  for (const auto [w, h] : {std::pair{384u, 216u}, std::pair{512u, 288u}, std::pair{768u, 432u}, std::pair{192u, 108u}}) {
    const RgbaImage image = busy_image(w, h);
    // The box takes the large whole-number part of the reduction and leaves the rest to
    // Catmull-Rom: 384 to 128 is halved to 192 first and then reduced by 1.5.
    const RgbaImage quick = shrink_for_preview(image, 128, 72);
    const RgbaImage plain = resize_catmull_rom(image, 128, 72);
    ASSERT_EQ(quick.pixels.size(), plain.pixels.size());
    double diff = 0;
    int worst = 0;
    for (std::size_t i = 0; i < quick.pixels.size(); ++i) {
      const int d = std::abs(int(quick.pixels[i]) - int(plain.pixels[i]));
      diff += d;
      worst = std::max(worst, d);
    }
    // Two limits work together: the mean catches a general shift in brightness or position, while
    // the worst byte catches a single wrong pixel that the mean would hide. Alpha bytes count in
    // the mean as well.
    EXPECT_LT(diff / double(quick.pixels.size()), 2.0) << w;
    EXPECT_LT(worst, 40) << w;
    EXPECT_EQ(quick.pixels[3], 255) << w;
  }
}

// Catmull-Rom straight from its definition, in double precision: each target pixel
// the normalised weighted sum of the source pixels within twice the (widened) radius.
RgbaImage catmull_rom_rows_reference(const RgbaImage& image, std::uint32_t width) {
  // The kernel is 1 at distance 0 and 0 at distances 1 and 2. Between 1 and 2 it is negative, for
  // example -0.0625 at 1.5, and this is what keeps edges sharp and also lets sums overshoot.
  const auto kernel = [](double x) {
    x = std::fabs(x);
    if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
    if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
    return 0.0;
  };
  RgbaImage out{width, image.height, std::vector<std::uint8_t>(std::size_t(width) * image.height * 4)};
  // When shrinking, the kernel is stretched by the ratio so that every source pixel contributes;
  // when enlarging it keeps its own width. For 1920 to 1280 the ratio is 1.5 and the reach is 3
  // source pixels each way.
  const double ratio = double(image.width) / width, widen = std::max(1.0, ratio);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Pixel centres lie at half positions. Leaving out the 0.5 here or in the distance below
      // would shift the whole row.
      const double center = (x + 0.5) * ratio;
      double sum[4] = {}, total = 0;
      // The range is cut at both ends of the row. For 2 to 1 the centre is 1 and the reach 4, so
      // -3 to 5 becomes 0 to 2: both pixels, at equal distance, and the result is their average.
      const auto lo = std::int64_t(std::max(0.0, std::floor(center - 2 * widen)));
      const auto hi = std::min<std::int64_t>(image.width, std::int64_t(std::ceil(center + 2 * widen)));
      for (std::int64_t j = lo; j < hi; ++j) {
        const double w = kernel((j + 0.5 - center) / widen);
        total += w;
        for (int c = 0; c < 4; ++c) sum[c] += w * image.pixels[(std::size_t(y) * image.width + j) * 4 + c];
      }
      for (int c = 0; c < 4; ++c) {
        // Dividing by the summed weights makes up for taps cut off at a border. The clamp is
        // needed because the negative lobes can push a sum below 0 or above 255.
        out.pixels[(std::size_t(y) * width + x) * 4 + c] = std::uint8_t(std::clamp(std::lround(sum[c] / total), 0L, 255L));
      }
    }
  }
  return out;
}

// Swaps rows and columns, moving each pixel's four bytes as a unit. This lets the reference
// filter, which only works along rows, check the column pass too.
RgbaImage transposed(const RgbaImage& image) {
  RgbaImage out{image.height, image.width, std::vector<std::uint8_t>(image.pixels.size())};
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      std::memcpy(&out.pixels[(std::size_t(x) * image.height + y) * 4], &image.pixels[(std::size_t(y) * image.width + x) * 4], 4);
    }
  }
  return out;
}

int worst_difference(const RgbaImage& a, const RgbaImage& b) {
  // 256 is more than two bytes can differ by, so a size mismatch fails whatever limit the caller
  // sets.
  if (a.pixels.size() != b.pixels.size()) return 256;
  int worst = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) worst = std::max(worst, std::abs(int(a.pixels[i]) - int(b.pixels[i])));
  return worst;
}

TEST(ImageScale, rows_and_columns_resized_in_tap_pairs_match_the_filter_at_every_pixel_and_edge) {
  // Reductions and enlargements whose pixels have odd and even tap counts, taps
  // against either end of the row, and rows so short that one pixel's taps are the
  // whole row; a busy image, so that a tap taken from the wrong pixel shows.
  struct Case {
    std::uint32_t from, to;
  };
  for (const Case c : {Case{1920, 1280}, Case{3840, 1280}, Case{1000, 333}, Case{64, 16}, Case{33, 11}, Case{7, 3},
                       Case{3, 2}, Case{5, 4}, Case{2, 1}, Case{2, 5}, Case{3, 7}, Case{10, 31}}) {
    // The height stays at 3, so only the row pass changes pixels. One level of difference is
    // allowed for rounding against the double-precision reference.
    const RgbaImage image = busy_image(c.from, 3);
    EXPECT_LE(worst_difference(resize_catmull_rom(image, c.to, 3), catmull_rom_rows_reference(image, c.to)), 1)
        << "rows " << c.from << " -> " << c.to;
    // Columns of 9 pixels: whole 16-byte steps and a rest.
    const RgbaImage tall = transposed(busy_image(c.from, 9));
    // Nine pixels are 36 bytes, two steps of 16 and a rest of 4. The tall image is turned on its
    // side for the reference and the result turned back, so both sides of the comparison have the
    // same layout.
    EXPECT_LE(worst_difference(resize_catmull_rom(tall, 9, c.to), transposed(catmull_rom_rows_reference(transposed(tall), c.to))), 1)
        << "columns " << c.from << " -> " << c.to;
  }
}

TEST(ImageScale, jpegs_decode_to_the_pixels_of_the_image_librarys_writer_at_the_same_quality) {
  // Same tables, sampling and transform as the library's own writer; the alpha
  // channel is left out, not blended.
  struct Case {
    std::uint32_t w, h;
    int quality;
  };
  for (const Case c : {Case{1280, 720, 90}, Case{333, 97, 88}, Case{17, 9, 93}, Case{1, 1, 85}}) {
    RgbaImage image = busy_image(c.w, c.h);
    // Starting at 3 and stepping by 4 touches alpha only. The varied values would alter the
    // colours if the encoder blended or premultiplied with them.
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = std::uint8_t(i * 7);
    auto ours = encode_jpeg(image, c.quality, 1);
    ASSERT_TRUE(ours.ok()) << ours.error().message();
    // The library's writer gets an opaque copy of the same colours, so alpha cannot influence its
    // result.
    QImage opaque(int(c.w), int(c.h), QImage::Format_RGB888);
    for (std::uint32_t y = 0; y < c.h; ++y) {
      for (std::uint32_t x = 0; x < c.w; ++x) {
        const std::uint8_t* p = &image.pixels[(std::size_t(y) * c.w + x) * 4];
        opaque.setPixelColor(int(x), int(y), QColor(p[0], p[1], p[2]));
      }
    }
    QByteArray theirs;
    QBuffer buffer(&theirs);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(c.quality);
    ASSERT_TRUE(writer.write(opaque));
    const QImage a = QImage::fromData(reinterpret_cast<const uchar*>(ours->data()), int(ours->size()), "JPEG");
    const QImage b = QImage::fromData(theirs, "JPEG");
    ASSERT_EQ(a.size(), QSize(int(c.w), int(c.h))) << c.w << "x" << c.h;
    // QImage equality also looks at the pixel format, so both are brought to the same one first.
    // Sizes such as 333x97 and 17x9 end inside a block, which means the padding at the right and
    // bottom edges has to agree too.
    EXPECT_TRUE(a.convertToFormat(QImage::Format_RGB32) == b.convertToFormat(QImage::Format_RGB32))
        << c.w << "x" << c.h << " q" << c.quality;
  }
}

// A closed picker's kept buffers go after a rest, unless it grabbed again meanwhile.
TEST(MonitorPickerMemory, kept_buffers_go_after_a_rest_without_a_grab) {
  runtime::start();
  test_support::FakeDisplayBackend fake({{0, 0, 64, 32, true, "A"}});
  test_support::ScopedDisplayBackend scoped(fake);
  // The size of one RGBA grab of the fake display: 64 * 32 * 4 = 8192 bytes.
  constexpr std::size_t kSize = 64 * 32 * 4;
  // The first byte is a tag that tells a kept buffer from a new zeroed one of the same size.
  const auto marked = [] {
    std::vector<std::uint8_t> buffer(kSize, 0);
    buffer[0] = 0xab;
    return buffer;
  };

  keep_monitor_buffer(marked());
  release_monitor_picker_memory_after_rest(std::chrono::milliseconds(300));
  ASSERT_TRUE(capture_display_rgba(0).ok());  // a grab within the rest
  // The wait of 800 ms runs well past the 300 ms rest, so a release that the grab failed to cancel
  // would be seen here.
  ASSERT_FALSE(fake.released_within(std::chrono::milliseconds(800)));
  std::vector<std::uint8_t> kept = take_monitor_buffer(kSize);
  EXPECT_EQ(kept[0], 0xab) << "the buffer was let go although the picker grabbed again";

  // The same tagged buffer goes back for the second half, this time with no grab after the release
  // is scheduled.
  keep_monitor_buffer(std::move(kept));
  release_monitor_picker_memory_after_rest(std::chrono::milliseconds(10));
  ASSERT_TRUE(fake.released_within(std::chrono::seconds(10)));
  const std::vector<std::uint8_t> fresh = take_monitor_buffer(kSize);
  ASSERT_EQ(fresh.size(), kSize);
  // A zero where the tag was shows that this is a new buffer and that the kept one is gone.
  EXPECT_EQ(fresh[0], 0) << "the kept buffer stayed";
}

// GoogleTest builds a new fixture object for each test, so every session gets its own directory
// member and writes its desktop image below it.
class MonitorPickerSessionTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::filesystem::path preview() const { return dir.path() / kMonitorPickerImageName; }
};

TEST_F(MonitorPickerSessionTest, two_monitors_give_cards_in_screen_order_previews_and_the_desktop_file) {
  // Listed right one first; the left one lies at a negative x.
  test_support::FakeDisplayBackend fake({{0, 0, 1920, 1080, true, "B"}, {-2560, 0, 2560, 1440, false, "A"}});
  // Declared after the fake and therefore destroyed before it, so the scope never outlives the
  // backend it was given. The other tests keep this order too.
  test_support::ScopedDisplayBackend scoped(fake);
  auto session = build_monitor_picker_session("de", preview());
  ASSERT_TRUE(session.ok()) << session.error().message();
  ASSERT_EQ(session->tiles.size(), 2u);
  EXPECT_EQ(session->tiles[0].label, "Monitor 1");
  EXPECT_EQ(session->tiles[1].label, "Monitor 2");
  // A rect holds edges, not a size: left -2560 plus width 2560 gives the right edge 0.
  EXPECT_EQ(session->tiles[0].rect, (MonitorRect{-2560, 0, 0, 1440, false}));
  // The index refers to the backend's own list, where A is second, while the label follows the
  // order on screen. Mixing up the two would grab the wrong monitor.
  EXPECT_EQ(session->tiles[0].display_index, 1u);
  EXPECT_EQ(session->tiles[1].display_index, 0u);
  // Both monitors are 16:9 and wider than 1280, so their previews come out the same size.
  EXPECT_EQ(data_url_size(session->tiles[0].preview_data_url), QSize(1280, 720));
  EXPECT_EQ(data_url_size(session->tiles[1].preview_data_url), QSize(1280, 720));
  EXPECT_EQ(session->origin_x, -2560);
  // The canvas is the bounding box of both monitors: 2560 + 1920 wide and as high as the taller
  // one.
  EXPECT_EQ(session->width, 4480u);
  EXPECT_EQ(session->height, 1440u);
  EXPECT_EQ(session->strings.title, "Monitor ausw\u00e4hlen");
  ASSERT_TRUE(session->desktop_image_path);
  EXPECT_FALSE(session->desktop_data_url);

  QImage desktop(QString::fromStdString(*session->desktop_image_path), "JPEG");
  ASSERT_EQ(desktop.size(), QSize(4480, 1440));
  // Monitor B's pixels start at canvas x 2560 (blue 0); below B (y ≥ 1080) is black.
  const QColor b = desktop.pixelColor(2560 + 100, 500);
  // Canvas x 2660 less the offset of 2560 is desktop x 100, which the fake paints as the red
  // value; green follows y, 500 % 256 = 244. The tolerance covers JPEG loss.
  EXPECT_NEAR(b.red(), 100, 12);
  EXPECT_NEAR(b.green(), 500 % 256, 12);
  EXPECT_LT(desktop.pixelColor(3000, 1300).value(), 12);
  // The desktop file shows the user's screens, so only its owner may read or write it. The mask
  // leaves just the ordinary permission bits to compare.
  EXPECT_EQ(std::filesystem::status(preview()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const ordered_json init = monitor_picker_init_json(*session);
  std::vector<std::string> keys;
  // An ordered_json keeps insertion order, so this checks the order of the keys as well as their
  // names.
  for (auto it = init.begin(); it != init.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"monitors", "strings", "lang", "virtualOrigin", "virtualSize", "ready",
                                            "virtualDesktopImagePath"}));
  // The page gets a position and a size, worked out from the edges: 0 - (-2560) = 2560.
  EXPECT_EQ(init["monitors"][0]["bounds"], (ordered_json{{"x", -2560}, {"y", 0}, {"width", 2560}, {"height", 1440}}));
  EXPECT_EQ(init["virtualOrigin"], (ordered_json{{"x", -2560}, {"y", 0}}));
  EXPECT_EQ(init["lang"], "de");
}

TEST_F(MonitorPickerSessionTest, empty_monitor_keeps_the_numbers_and_a_wide_desktop_is_scaled) {
  test_support::FakeDisplayBackend fake({{0, 0, 3840, 2160, true, "A"},
                                         {3840, 0, 0, 0, false, "gone"},
                                         {3840, 0, 3840, 2160, false, "B"},
                                         {7680, 0, 3840, 2160, false, "C"}});
  test_support::ScopedDisplayBackend scoped(fake);
  auto session = build_monitor_picker_session("en", preview());
  ASSERT_TRUE(session.ok()) << session.error().message();
  std::vector<std::string> labels;
  for (const auto& t : session->tiles) labels.push_back(t.label);
  // The empty monitor sorts second (x 3840, before B by order) and is dropped.
  EXPECT_EQ(labels, (std::vector<std::string>{"Display 1", "Display 3", "Display 4"}));
  // Three monitors of 3840 make 11520x2160, which the limit of 8192 on the long side turns into
  // 8192x1536.
  EXPECT_EQ(QImage(QString::fromStdString(*session->desktop_image_path), "JPEG").size(), QSize(8192, 1536));
}

TEST_F(MonitorPickerSessionTest, stacked_monitors_fill_the_desktop_rows_each_covers_and_leave_the_rest_black) {
  // The upper monitor spans the whole desktop width (its rows are its own), the
  // lower one only part of it.
  test_support::FakeDisplayBackend fake({{0, 0, 1920, 1080, true, "A"}, {0, 1080, 1280, 1024, false, "B"}});
  test_support::ScopedDisplayBackend scoped(fake);
  auto session = build_monitor_picker_session("en", preview());
  ASSERT_TRUE(session.ok()) << session.error().message();
  QImage desktop(QString::fromStdString(*session->desktop_image_path), "JPEG");
  // The heights add up to 1080 + 1024 = 2104, and the width is that of the wider monitor.
  ASSERT_EQ(desktop.size(), QSize(1920, 2104));
  struct Probe {
    int x, y, red, green, blue;
  };
  // Two probes lie in each monitor. Red and green encode the desktop position modulo 256, for
  // example 1800 % 256 = 8, and blue tells the monitors apart, 0 for the first and 7 for the
  // second. A row copied to the wrong place or from the wrong monitor therefore shows.
  for (const Probe p : {Probe{100, 500, 100, 500 % 256, 0}, Probe{1800, 1000, 1800 % 256, 1000 % 256, 0},
                        Probe{100, 1500, 100, 1500 % 256, 7}, Probe{1200, 2000, 1200 % 256, 2000 % 256, 7}}) {
    const QColor got = desktop.pixelColor(p.x, p.y);
    EXPECT_NEAR(got.red(), p.red, 14) << p.x << "," << p.y;
    EXPECT_NEAR(got.green(), p.green, 14) << p.x << "," << p.y;
    EXPECT_NEAR(got.blue(), p.blue, 14) << p.x << "," << p.y;
  }
  // This point is below A and to the right of B, which ends at x 1280, so no monitor covers it.
  EXPECT_LT(desktop.pixelColor(1700, 1500).value(), 12);
}

TEST_F(MonitorPickerSessionTest, failed_grabs_keep_their_cards_without_previews) {
  test_support::FakeDisplayBackend fake({{0, 0, 640, 480, true, "A"}, {640, 0, 640, 480, false, "B"}});
  test_support::ScopedDisplayBackend scoped(fake);
  fake.fail_grabs("timed out");
  auto session = build_monitor_picker_session("nl", preview());
  // A failed grab is not a failed session: the user can still choose a monitor by its label and
  // position.
  ASSERT_TRUE(session.ok()) << session.error().message();
  ASSERT_EQ(session->tiles.size(), 2u);
  EXPECT_EQ(session->tiles[0].label, "Scherm 1");
  EXPECT_EQ(session->tiles[0].preview_data_url, "");
  EXPECT_EQ(session->tiles[1].display_index, 1u);
  QImage desktop(QString::fromStdString(*session->desktop_image_path), "JPEG");
  // The desktop image keeps its full size even when no monitor could be drawn on it, so positions
  // on the page still fit.
  EXPECT_EQ(desktop.size(), QSize(1280, 480));
  EXPECT_LT(desktop.pixelColor(700, 100).value(), 12);
  // A failed grab comes back as an image one pixel wide, not as an error.
  EXPECT_EQ(capture_output_image(0, 2, 640, 480).width, 1u);
  // Index 2 is past the end of two displays and gives the same one-pixel result.
  EXPECT_EQ(capture_output_image(2, 2, 640, 480).width, 1u);
}

TEST_F(MonitorPickerSessionTest, a_build_after_another_shows_its_own_grabs_only) {
  // The second build reuses the first one's grab memory; a failed grab must not
  // leave the first build's pixels in it.
  test_support::FakeDisplayBackend fake({{0, 0, 640, 480, true, "A"}, {640, 0, 640, 480, false, "B"}});
  test_support::ScopedDisplayBackend scoped(fake);
  auto first = build_monitor_picker_session("en", preview());
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->tiles[1].preview_data_url.empty());
  // Green is about 100 at this point. Showing that the first build really drew something gives the
  // black check on the second build its meaning.
  EXPECT_GT(QImage(QString::fromStdString(*first->desktop_image_path), "JPEG").pixelColor(100, 100).green(), 80);

  fake.fail_grabs("gone");
  auto second = build_monitor_picker_session("en", preview());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->tiles[0].preview_data_url, "");
  EXPECT_EQ(second->tiles[1].preview_data_url, "");
  const QImage desktop(QString::fromStdString(*second->desktop_image_path), "JPEG");
  // One probe per monitor, since each has its own grab that could carry old pixels.
  EXPECT_LT(desktop.pixelColor(100, 100).value(), 12);
  EXPECT_LT(desktop.pixelColor(700, 300).value(), 12);
}

TEST_F(MonitorPickerSessionTest, no_monitors_and_an_unwritable_desktop_file) {
  test_support::FakeDisplayBackend fake({});
  test_support::ScopedDisplayBackend scoped(fake);
  auto none = build_monitor_picker_session("de", preview());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "Capture failed: No displays found");
  // The failure leaves no desktop file behind.
  EXPECT_FALSE(std::filesystem::exists(preview()));

  fake.set_displays({{0, 0, 0, 0, true, "empty"}});
  auto empty = build_monitor_picker_session("de", preview());
  ASSERT_FALSE(empty.ok());
  // A display without area is listed but yields no card, which is reported differently from having
  // no displays at all.
  EXPECT_EQ(empty.error().message(), "Capture failed: No display previews could be captured");

  fake.set_displays({{0, 0, 64, 48, true, "A"}});
  // The parent directory does not exist, so the file cannot be written. The session still
  // succeeds, with the path unset.
  auto unwritten = build_monitor_picker_session("de", dir.path() / "missing" / kMonitorPickerImageName);
  ASSERT_TRUE(unwritten.ok());
  EXPECT_FALSE(unwritten->desktop_image_path);
  // The key is left out entirely, not sent as null, so the page can test for its presence.
  EXPECT_FALSE(monitor_picker_init_json(*unwritten).contains("virtualDesktopImagePath"));
}

TEST_F(MonitorPickerSessionTest, a_mismatched_grab_is_resized_to_its_monitor) {
  test_support::FakeDisplayBackend fake({{0, 0, 320, 200, true, "A"}});
  test_support::ScopedDisplayBackend scoped(fake);
  const RgbaImage same = capture_output_image(0, 1, 320, 200);
  EXPECT_EQ(same.width, 320u);
  // The grab is 320x200 but the monitor is said to be 640x400, so the result is scaled to the size
  // asked for.
  const RgbaImage up = capture_output_image(0, 1, 640, 400);
  EXPECT_EQ(up.width, 640u);
  EXPECT_EQ(up.height, 400u);
  // A target without width cannot be scaled to, so the grab is returned at its own size.
  EXPECT_EQ(capture_output_image(0, 1, 0, 400).width, 320u);
}

TEST_F(MonitorPickerSessionTest, the_save_grabs_the_cards_own_monitor_even_after_the_layout_changed) {
  test_support::FakeDisplayBackend fake({{0, 0, 64, 48, true, "A"}, {64, 0, 32, 24, false, "B"}});
  test_support::ScopedDisplayBackend scoped(fake);
  // The tile is built by hand to match B: edges 64 to 96 and 0 to 24, at index 1 in the first
  // layout.
  const MonitorTile b{"Monitor 2", "", {64, 0, 96, 24, false}, 1};
  auto grabbed = grab_monitor_tile(b);
  ASSERT_TRUE(grabbed.ok());
  EXPECT_EQ(grabbed->width, 32u);
  EXPECT_EQ(grabbed->pixels[0], 64);  // red = desktop x

  // The server now lists B first: the card still gets B.
  fake.set_displays({{64, 0, 32, 24, false, "B"}, {0, 0, 64, 48, true, "A"}});
  // Index 1 now belongs to A, so the tile's rect has to decide. The width of 32 below tells B from
  // A, which is 64 wide.
  grabbed = grab_monitor_tile(b);
  ASSERT_TRUE(grabbed.ok());
  EXPECT_EQ(grabbed->width, 32u);

  // B unplugged: the save fails instead of saving another monitor.
  fake.set_displays({{0, 0, 64, 48, true, "A"}});
  grabbed = grab_monitor_tile(b);
  ASSERT_FALSE(grabbed.ok());
  // The message names the index stored in the tile, not a position in the new list.
  EXPECT_EQ(grabbed.error().message(), "Capture failed: Display 1 not found");

  const MonitorTile unmatched{"Monitor 3", "", {0, 0, 64, 48, false}, std::nullopt};
  // Without a display index the grab is refused, even though the rect is exactly that of monitor
  // A.
  EXPECT_FALSE(grab_monitor_tile(unmatched).ok());
}

}  // namespace
}  // namespace pixtrove
