// The banded PNG encoder: what any decoder reads back is the image, pixel for pixel,
// whatever the band split; with one band the compressed data is exactly the image
// library's own PNG writer's (same filters, same deflate settings).
#include "services/capture/png_encode.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

namespace pixtrove {
namespace {

// Smooth areas, noise and hard edges, so every row filter gets chosen somewhere.
RgbaImage mixed(std::uint32_t w, std::uint32_t h, bool alpha) {
  RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // The generator is seeded with a constant, so each run encodes the same pixels. The noise is
      // taken from bits 16 to 23, because the low bits of such a generator repeat after a short
      // period.
      seed = seed * 1103515245u + 12345u;
      std::uint8_t* p = &image.pixels[(std::size_t(y) * w + x) * 4];
      // Tiles of 32 by 16 pixels, one in three noisy: at y 0 the tile from x 0 gives 0 and is
      // noisy, the one from x 32 gives 1 and is smooth.
      const bool noisy = (y / 16 + x / 32) % 3 == 0;
      p[0] = std::uint8_t(x % 251), p[1] = std::uint8_t(noisy ? seed >> 16 : y * 3);
      p[2] = std::uint8_t((x ^ y) & 0xf0), p[3] = alpha ? std::uint8_t(x * 5 + y) : 255;
    }
  }
  return image;
}

// The returned QImage only refers to the pixels and copies nothing, so the image passed in has to
// outlive it.
QImage view(const RgbaImage& image) {
  return QImage(image.pixels.data(), int(image.width), int(image.height), int(image.width) * 4,
                QImage::Format_RGBA8888);
}

// The zlib stream of every IDAT chunk, joined.
std::string idat_stream(const std::string& png) {
  std::string out;
  // Chunks begin after the 8-byte signature. Each has 4 bytes of length, 4 of type, the data and 4
  // of checksum, so one with 100 data bytes has them at offset 8 and the next chunk 112 bytes on.
  // The loop ends when not even an empty chunk fits.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const auto* b = reinterpret_cast<const unsigned char*>(png.data() + at);
    const std::size_t size = std::size_t(b[0]) << 24 | std::size_t(b[1]) << 16 | std::size_t(b[2]) << 8 | b[3];
    if (png.compare(at + 4, 4, "IDAT") == 0) out += png.substr(at + 8, size);
    at += 12 + size;
  }
  return out;
}

TEST(EncodePng, decodes_to_the_image_for_every_layout_size_and_band_split) {
  struct Case {
    std::uint32_t w, h;
    bool alpha, drop_alpha;
    unsigned threads;
  };
  // Alpha is dropped only in the cases whose image is opaque, so no case loses information. The
  // sizes include a single pixel, images much taller than wide and one with fewer rows than
  // allowed threads.
  const Case cases[] = {
      {1, 1, false, true, 0},      {1, 1, true, false, 0},     {3, 700, true, false, 8},
      {1024, 768, false, true, 0}, {1024, 768, true, false, 3}, {1000, 333, false, true, 7},
      {517, 1200, true, false, 16}, {1920, 5, false, true, 8},
  };
  for (const Case& c : cases) {
    const RgbaImage image = mixed(c.w, c.h, c.alpha);
    auto png = encode_png(image, {.drop_alpha = c.drop_alpha, .dots_per_meter = 3780, .max_threads = c.threads});
    ASSERT_TRUE(png.ok()) << c.w << "x" << c.h;
    QImage back = QImage::fromData(reinterpret_cast<const uchar*>(png->data()), int(png->size()));
    ASSERT_FALSE(back.isNull()) << c.w << "x" << c.h << " threads " << c.threads;
    EXPECT_EQ(back.hasAlphaChannel(), !c.drop_alpha);
    EXPECT_EQ(back.dotsPerMeterX(), 3780);
    // An image without alpha is compared as RGB; both sides are brought to one format first, since
    // the decoder is free to choose its own.
    const QImage expected = c.drop_alpha ? view(image).convertToFormat(QImage::Format_RGB888) : view(image);
    EXPECT_TRUE(back.convertToFormat(expected.format()) == expected) << c.w << "x" << c.h << " threads " << c.threads;
  }
}

TEST(EncodePng, one_band_compresses_exactly_as_the_image_librarys_writer) {
  for (const bool drop_alpha : {true, false}) {
    const RgbaImage image = mixed(640, 400, !drop_alpha);
    QByteArray reference;
    QBuffer buffer(&reference);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(QImageWriter(&buffer, "png").write(drop_alpha ? view(image).convertToFormat(QImage::Format_RGB888)
                                                              : view(image)));
    auto ours = encode_png(image, {.drop_alpha = drop_alpha, .max_threads = 1});
    ASSERT_TRUE(ours.ok());
    // Only the joined data is compared, as two writers may cut the same stream into chunks of
    // different size and add different other chunks.
    EXPECT_EQ(idat_stream(*ours), idat_stream(reference.toStdString())) << "drop_alpha " << drop_alpha;

    // Split into bands the file stays within a fraction of a percent of it.
    auto banded = encode_png(image, {.drop_alpha = drop_alpha, .max_threads = 8});
    ASSERT_TRUE(banded.ok());
    // Here whole files are compared, chunk overhead included: for a reference of 100000 bytes the
    // banded file has to stay below 101000.
    EXPECT_LT(double(banded->size()), double(reference.size()) * 1.01);
  }
}

TEST(EncodePng, a_fixed_filter_at_any_level_decodes_to_the_image) {
  const RgbaImage image = mixed(517, 1200, true);
  // The five filter types of the PNG format, each with the deflate levels for no compression,
  // fastest and smallest. Several threads are allowed, so rows that refer to the row above are
  // also tested with a split image.
  for (const int filter : {0, 1, 2, 3, 4}) {
    for (const int level : {0, 1, 9}) {
      auto png = encode_png(image, {.max_threads = 4, .level = level, .filter = filter});
      ASSERT_TRUE(png.ok());
      const QImage back = QImage::fromData(reinterpret_cast<const uchar*>(png->data()), int(png->size()));
      EXPECT_TRUE(back.convertToFormat(QImage::Format_RGBA8888) == view(image)) << "filter " << filter << " level " << level;
    }
  }
  // Filter 5 and level 10 lie just past the last accepted values, and -2 lies below the range. An
  // option out of range must give an error instead of being clamped.
  for (const PngOptions bad : {PngOptions{.filter = 5}, PngOptions{.filter = -2}, PngOptions{.level = 10}}) {
    EXPECT_FALSE(encode_png(image, bad).ok());
  }
}

TEST(EncodePng, refuses_an_empty_or_short_image) {
  EXPECT_FALSE(encode_png(RgbaImage{}, {}).ok());
  // Four by four pixels need 64 bytes, so with 10 the encoder would read past the end if it
  // trusted the width and height.
  EXPECT_FALSE(encode_png(RgbaImage{4, 4, std::vector<std::uint8_t>(10)}, {}).ok());
}

}  // namespace
}  // namespace pixtrove
