// Encoding by the capture settings, decoding what a page hands in (size-checked
// before any pixel is decoded), and whole saves into a folder of the test's own.
#include "services/capture/capture_save.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>

#include "services/capture/file_exists_prompt.h"
#include "state/app_state.h"
#include "unit/png_claim.h"
#include "unit/scope_guards.h"
#include "unit/services/settings/settings_test_support.h"

namespace pixtrove {
namespace {

namespace fs = std::filesystem;
using settings_test::TempDir;
using settings_test::write_file;

// Feeds small synthetic pictures through the capture encoder, the decoder and the full save, and
// judges the results by their bytes, decoded pixels and directory contents. The encoding tests
// pair a computed gradient with settings built for one case, so they need no application state.
// The save tests share a fixture that points the process-wide settings at a folder of the test's
// own and puts default settings back afterwards. Within one save test the calls build on each
// other: the file left by one step is what makes the next save clash.
RgbaImage gradient(std::uint32_t w, std::uint32_t h, std::uint8_t alpha = 255) {
  RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &image.pixels[(std::size_t(y) * w + x) * 4];
      p[0] = std::uint8_t(x * 7), p[1] = std::uint8_t(y * 5), p[2] = std::uint8_t(x ^ y), p[3] = alpha;
    }
  }
  return image;
}

// The PNG colour type from the IHDR chunk: 2 RGB, 6 RGBA.
int png_colour_type(const std::string& png) { return png.size() > 25 ? static_cast<unsigned char>(png[25]) : -1; }

// The defaults let a case name just the field it is about: with("jpg") encodes at quality 92.
CaptureSettings with(std::string ext, std::string depth = "standard", std::uint32_t quality = 92) {
  CaptureSettings c;
  c.imageExtension = std::move(ext);
  c.pngColorDepth = std::move(depth);
  c.imageQuality = quality;
  return c;
}

// "standard" and "bpp32" keep the alpha channel even for an opaque picture, "bpp24" drops it even
// at alpha 128, and "automatic" decides by the pixels: 255 throughout gives RGB, 254 gives RGBA.
TEST(EncodeCaptureImage, png_depth_modes) {
  struct Case {
    const char* depth;
    std::uint8_t alpha;
    int colour_type;
  };
  const Case cases[] = {
      {"standard", 255, 6}, {"standard", 10, 6}, {"automatic", 255, 2}, {"automatic", 254, 6},
      {"bpp32", 255, 6},    {"bpp24", 128, 2},
  };
  for (const Case& c : cases) {
    auto png = encode_capture_image(gradient(20, 10, c.alpha), with("png", c.depth));
    ASSERT_TRUE(png.ok()) << c.depth;
    EXPECT_EQ(png_colour_type(*png), c.colour_type) << c.depth << " alpha " << int(c.alpha);
  }
  // One pixel with alpha 254 is enough for 32 bits in automatic mode.
  RgbaImage nearly = gradient(20, 10);
  // Pixel 57 of a 20-wide picture is column 17 of row 2, well inside the image, so a check of just
  // the first pixel or the corners would miss it.
  nearly.pixels[4 * 57 + 3] = 254;
  EXPECT_EQ(png_colour_type(*encode_capture_image(nearly, with("png", "automatic"))), 6);
}

// Clamping is shown by equal output: quality 0 must give the very bytes of quality 1, and 150
// those of 100.
TEST(EncodeCaptureImage, jpeg_quality_is_clamped_and_webp_is_lossless) {
  const RgbaImage image = gradient(64, 48, 90);
  EXPECT_EQ(*encode_capture_image(image, with("jpg", "standard", 0)), *encode_capture_image(image, with("jpg", "standard", 1)));
  EXPECT_EQ(*encode_capture_image(image, with("jpg", "standard", 150)),
            *encode_capture_image(image, with("jpg", "standard", 100)));
  // Without this the two equalities above would also hold for an encoder that ignores the quality
  // altogether.
  EXPECT_NE(*encode_capture_image(image, with("jpg", "standard", 1)), *encode_capture_image(image, with("jpg", "standard", 100)));
  // JPEG is lossy, so its colours are not compared; just the alpha is checked, which goes in as 90
  // and must come back opaque.
  auto jpeg = decode_capture_image(*encode_capture_image(image, with("jpg")));
  ASSERT_TRUE(jpeg.ok());
  EXPECT_EQ(jpeg->pixels[3], 255);  // alpha dropped

  auto webp = encode_capture_image(image, with("webp"));
  ASSERT_TRUE(webp.ok());
  // A WebP file is a RIFF container: four bytes of "RIFF", four of size, then the "WEBP" form name
  // at offset 8.
  EXPECT_EQ(webp->substr(8, 4), "WEBP");
  auto back = decode_capture_image(*webp);
  ASSERT_TRUE(back.ok());
  // Equality over the whole buffer covers the alpha of 90 as well as the colours, which a lossy
  // encoding would not survive.
  EXPECT_EQ(back->pixels, image.pixels);
}

// 100000 x 10 is just a million pixels, so it has to fail on its side length; 20000 x 20000 has
// shorter sides but would need 1.6 GB at four bytes a pixel.
TEST(DecodeCaptureImage, huge_claims_are_refused_before_decoding) {
  for (auto [w, h] : {std::pair{100000u, 10u}, std::pair{30000u, 30000u}, std::pair{20000u, 20000u}}) {
    auto decoded = decode_capture_image(test_support::png_claiming(w, h));
    ASSERT_FALSE(decoded.ok()) << w << "x" << h;
    // The wording tells a refusal by size from an ordinary decoding error, which these inputs
    // could also cause.
    EXPECT_NE(decoded.error().message().find("larger than a capture can be"), std::string::npos)
        << decoded.error().message();
  }
  EXPECT_FALSE(decode_capture_image("not an image").ok());
  // A real 3 x 2 picture must still pass, or a decoder that refuses everything would satisfy the
  // checks above.
  auto small = decode_capture_image(*encode_capture_image(gradient(3, 2), with("png")));
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->width, 3u);
}

class SaveCaptureImage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application state is registered once per process and shared by all tests in it, so a
    // later test reuses the one already there.
    if (!app_state_registered()) register_app_state(std::make_unique<AppState>());
    AppSettings settings;
    settings.capture.saveLocationMode = "custom";
    settings.capture.customSavePath = dir_.path().string();
    // With no date folder and a fixed name, the first save lands at exactly "Shot.png", which the
    // tests rely on to provoke a clash.
    settings.capture.useDateSubfolder = false;
    settings.capture.fileNamePattern = "Shot";
    settings.capture.fileExistsAction = "append_number";
    settings.capture.uploadToCloudAfterCapture = false;
    app_state().current_settings.set(settings);
  }
  // The settings outlive the fixture, so they are reset to keep a path into this test's folder
  // from reaching other tests.
  void TearDown() override { app_state().current_settings.set(AppSettings{}); }
  void set_action(const char* action) {
    app_state().current_settings.update([&](AppSettings& s) { s.capture.fileExistsAction = action; });
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to make them comparable
    // with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir dir_;
};

TEST_F(SaveCaptureImage, writes_complete_files_and_numbers_a_clash) {
  const RgbaImage image = gradient(30, 20);
  auto first = save_capture_image(image, "region");
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The result has two layers: ok() means no error, while has_value() means a file was written. A
  // skipped save is ok but empty.
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->path, (dir_.path() / "Shot.png").string());
  EXPECT_EQ((*first)->settings.capture.fileNamePattern, "Shot");
  auto second = save_capture_image(image, "region");
  ASSERT_TRUE(second.ok() && second->has_value());
  EXPECT_EQ((*second)->path, (dir_.path() / "Shot (2).png").string());
  // "Shot (2).png" comes first because a space sorts before a dot.
  EXPECT_EQ(names(), (std::vector<std::string>{"Shot (2).png", "Shot.png"}));  // no temporary file left
  QImage saved((*second)->path.c_str());
  EXPECT_EQ(saved.size(), QSize(30, 20));
}

TEST_F(SaveCaptureImage, skip_writes_nothing_and_overwrite_replaces_whole_only_the_apps_own) {
  // Five bytes of text are no PNG, so reading "older" back later proves that the file was left
  // untouched.
  write_file(dir_.path() / "Shot.png", "older");
  set_action("skip");
  auto skipped = save_capture_image(gradient(4, 4), "region");
  ASSERT_TRUE(skipped.ok());
  EXPECT_FALSE(skipped->has_value());
  EXPECT_EQ(settings_test::read_file(dir_.path() / "Shot.png"), "older");

  // Not the app's own: kept, and the capture saved as "append_number" names it.
  bool own = false;
  // The judge holds "own" by reference, so flipping that variable later changes its verdict
  // without installing it again.
  set_overwrite_judge([&](const fs::path& path, const struct stat&) { return own && path == dir_.path() / "Shot.png"; });
  // Declared after "own", this guard is destroyed first, so the judge is gone before the variable
  // it refers to, even when an ASSERT returns early.
  const testing::AtScopeExit unjudge([] { set_overwrite_judge(nullptr); });
  set_action("overwrite");
  auto beside = save_capture_image(gradient(4, 4), "monitor");
  ASSERT_TRUE(beside.ok() && beside->has_value());
  EXPECT_EQ((*beside)->path, (dir_.path() / "Shot (2).png").string());
  EXPECT_EQ((*beside)->existing_file_kept, (dir_.path() / "Shot.png").string());
  EXPECT_EQ(settings_test::read_file(dir_.path() / "Shot.png"), "older");

  own = true;
  auto replaced = save_capture_image(gradient(4, 4), "monitor");
  ASSERT_TRUE(replaced.ok() && replaced->has_value());
  EXPECT_EQ((*replaced)->path, (dir_.path() / "Shot.png").string());
  EXPECT_FALSE((*replaced)->existing_file_kept);
  EXPECT_EQ(QImage((*replaced)->path.c_str()).size(), QSize(4, 4));
  // "Shot (2).png" is left from the refused overwrite; a third name would mean that the permitted
  // one had been numbered too.
  EXPECT_EQ(names(), (std::vector<std::string>{"Shot (2).png", "Shot.png"}));  // no temporary file left
}

// Patterns that expand past what one name can hold (eight GUIDs, 288 bytes) still
// save: the file name and the date folder are shortened to 255 bytes.
TEST_F(SaveCaptureImage, a_pattern_longer_than_a_name_can_be_still_saves) {
  std::string pattern;
  for (int i = 0; i < 8; ++i) pattern += "%guid";
  app_state().current_settings.update([&](AppSettings& s) {
    s.capture.fileNamePattern = pattern;
    s.capture.useDateSubfolder = true;
    s.capture.subfolderPattern = pattern;
  });
  auto saved = save_capture_image(gradient(4, 4), "region");
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  ASSERT_TRUE(saved->has_value());
  const fs::path path((*saved)->path);
  // The limit covers the extension too: ".png" takes 4 of the 255 bytes and leaves 251 for the
  // expanded pattern.
  EXPECT_EQ(path.filename().string().size(), 255u) << path;
  EXPECT_EQ(path.parent_path().filename().string().size(), 255u) << path;
  EXPECT_EQ(path.parent_path().parent_path(), dir_.path());
  EXPECT_EQ(QImage(path.c_str()).size(), QSize(4, 4));
}

TEST_F(SaveCaptureImage, a_folder_that_cannot_be_written_fails_and_leaves_nothing) {
  fs::path target = dir_.path() / "locked";
  fs::create_directory(target);
  if (::geteuid() == 0) {
    target = "/proc/self/fdinfo";  // root writes through permission bits; this folder takes no new files
  } else {
    // Write permission is withheld, while read and search stay so that the existence check at the
    // end can still look inside.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_exec);
  }
  app_state().current_settings.update([&](AppSettings& s) { s.capture.customSavePath = target.string(); });
  auto failed = save_capture_image(gradient(4, 4), "region");
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(failed.error().message().empty());
  EXPECT_FALSE(fs::exists(target / "Shot.png"));
}

}  // namespace
}  // namespace pixtrove
