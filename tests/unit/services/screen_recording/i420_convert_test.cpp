#include "services/screen_recording/i420_convert.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace pixtrove {
namespace {

struct Bgr {
  std::uint8_t b, g, r;
};

// A frame of server pixels with rows `pitch` bytes apart; the pad byte and the
// bytes past each row hold junk, which no conversion may read as colour.
struct ServerFrame {
  std::uint32_t width, height;
  std::size_t pitch;
  std::vector<std::uint8_t> bytes;

  ServerFrame(std::uint32_t w, std::uint32_t h, std::size_t extra)
      : width(w), height(h), pitch(std::size_t{w} * 4 + extra), bytes(pitch * h, 0xA5) {}
  void set(std::uint32_t x, std::uint32_t y, Bgr c) {
    std::uint8_t* p = &bytes[y * pitch + std::size_t{x} * 4];
    p[0] = c.b;
    p[1] = c.g;
    p[2] = c.r;
  }
};

// The I420 planes of a frame with guard bytes after them, to catch writes past the end.
struct I420Frame {
  static constexpr std::size_t kGuard = 64;
  std::uint32_t width, height;
  std::vector<std::uint8_t> bytes;

  I420Frame(std::uint32_t w, std::uint32_t h) : width(w), height(h), bytes(std::size_t{w} * h * 3 / 2 + kGuard, 0x5A) {}
  I420Planes planes() {
    const std::size_t luma = std::size_t{width} * height;
    return {bytes.data(), bytes.data() + luma, bytes.data() + luma + luma / 4};
  }
  std::uint8_t y(std::uint32_t x, std::uint32_t row) const { return bytes[std::size_t{row} * width + x]; }
  std::uint8_t u(std::uint32_t x, std::uint32_t row) const {
    return bytes[std::size_t{width} * height + std::size_t{row / 2} * (width / 2) + x / 2];
  }
  std::uint8_t v(std::uint32_t x, std::uint32_t row) const {
    return bytes[std::size_t{width} * height * 5 / 4 + std::size_t{row / 2} * (width / 2) + x / 2];
  }
  bool guard_intact() const {
    for (std::size_t i = bytes.size() - kGuard; i < bytes.size(); ++i) {
      if (bytes[i] != 0x5A) return false;
    }
    return true;
  }
};

TEST(I420Convert, flat_colours_give_the_limited_range_bt601_values) {
  struct Case {
    const char* name;
    Bgr colour;
    int y, u, v;
  } cases[] = {
      {"black", {0, 0, 0}, 16, 128, 128},     {"white", {255, 255, 255}, 235, 128, 128},
      {"grey", {128, 128, 128}, 126, 128, 128}, {"red", {0, 0, 255}, 81, 90, 240},
      {"green", {0, 255, 0}, 145, 54, 34},    {"blue", {255, 0, 0}, 41, 240, 110},
  };
  for (const Case& c : cases) {
    // Wide enough for the vector road and its tail.
    ServerFrame src(38, 4, 8);
    for (std::uint32_t y = 0; y < 4; ++y) {
      for (std::uint32_t x = 0; x < 38; ++x) src.set(x, y, c.colour);
    }
    for (auto convert : {bgrx_to_i420, bgrx_to_i420_portable}) {
      I420Frame out(38, 4);
      convert(src.bytes.data(), src.pitch, 38, 4, out.planes());
      for (std::uint32_t x : {0u, 17u, 36u, 37u}) {
        EXPECT_EQ(out.y(x, 3), c.y) << c.name << " x " << x;
        EXPECT_EQ(out.u(x, 3), c.u) << c.name << " x " << x;
        EXPECT_EQ(out.v(x, 3), c.v) << c.name << " x " << x;
      }
      EXPECT_TRUE(out.guard_intact()) << c.name;
    }
  }
}

TEST(I420Convert, chroma_is_the_mean_of_each_two_by_two_block_and_luma_stays_per_pixel) {
  // Columns alternate black and white, so each block averages to mid grey while
  // the luma keeps the stripes; row pairs of red and blue average to their mix.
  ServerFrame src(32, 4, 0);
  for (std::uint32_t x = 0; x < 32; ++x) {
    const Bgr stripe = x % 2 ? Bgr{255, 255, 255} : Bgr{0, 0, 0};
    src.set(x, 0, stripe);
    src.set(x, 1, stripe);
    src.set(x, 2, {0, 0, 255});
    src.set(x, 3, {255, 0, 0});
  }
  I420Frame out(32, 4);
  bgrx_to_i420(src.bytes.data(), src.pitch, 32, 4, out.planes());
  for (std::uint32_t x : {0u, 1u, 30u, 31u}) {
    EXPECT_EQ(out.y(x, 0), x % 2 ? 235 : 16);
    EXPECT_EQ(out.u(x, 0), 128);
    EXPECT_EQ(out.v(x, 0), 128);
    EXPECT_EQ(out.y(x, 2), 81);
    EXPECT_EQ(out.y(x, 3), 41);
    EXPECT_EQ(out.u(x, 2), (90 + 240 + 1) / 2);
    EXPECT_EQ(out.v(x, 2), (240 + 110) / 2);
  }
}

TEST(I420Convert, the_vector_road_gives_the_same_bytes_for_every_width_and_row_padding) {
  std::mt19937 random(17);
  for (std::uint32_t width : {2u, 14u, 16u, 18u, 32u, 46u, 1282u}) {
    for (std::size_t extra : {std::size_t{0}, std::size_t{12}}) {
      ServerFrame src(width, 6, extra);
      for (auto& b : src.bytes) b = static_cast<std::uint8_t>(random());
      I420Frame fast(width, 6), portable(width, 6);
      bgrx_to_i420(src.bytes.data(), src.pitch, width, 6, fast.planes());
      bgrx_to_i420_portable(src.bytes.data(), src.pitch, width, 6, portable.planes());
      EXPECT_EQ(fast.bytes, portable.bytes) << width << " wide, rows padded by " << extra;
      EXPECT_TRUE(fast.guard_intact()) << width;
    }
  }
}

// FFmpeg's own conversion of the same pixels (what its encoder would do with the
// grab) differs by rounding only; its chroma filter differs, so the picture is a
// smooth one.
TEST(I420Convert, matches_ffmpegs_own_conversion_on_a_smooth_picture) {
  const std::uint32_t w = 320, h = 180;
  ServerFrame src(w, h, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      src.set(x, y, {static_cast<std::uint8_t>(x * 255 / w), static_cast<std::uint8_t>(y * 255 / h),
                     static_cast<std::uint8_t>((x + y) * 255 / (w + h))});
    }
  }
  I420Frame ours(w, h), theirs(w, h);
  bgrx_to_i420(src.bytes.data(), src.pitch, w, h, ours.planes());
  SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_BGR0, w, h, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr,
                                   nullptr);
  ASSERT_NE(sws, nullptr);
  const std::uint8_t* in[1] = {src.bytes.data()};
  const int in_stride[1] = {static_cast<int>(src.pitch)};
  const I420Planes p = theirs.planes();
  std::uint8_t* out[3] = {p.y, p.u, p.v};
  const int out_stride[3] = {static_cast<int>(w), static_cast<int>(w / 2), static_cast<int>(w / 2)};
  sws_scale(sws, in, in_stride, 0, static_cast<int>(h), out, out_stride);
  sws_freeContext(sws);
  int worst_luma = 0, worst_chroma = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      worst_luma = std::max(worst_luma, std::abs(ours.y(x, y) - theirs.y(x, y)));
      worst_chroma = std::max({worst_chroma, std::abs(ours.u(x, y) - theirs.u(x, y)),
                               std::abs(ours.v(x, y) - theirs.v(x, y))});
    }
  }
  EXPECT_LE(worst_luma, 1);
  EXPECT_LE(worst_chroma, 2);
}

}  // namespace
}  // namespace pixtrove
