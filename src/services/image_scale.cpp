/*
 * Shrinks RGBA images and turns them into JPEG data URLs. A resize is split into a row pass and a
 * column pass, each driven by a table from taps_for that says which source pixels feed a target
 * pixel and with what weight. Weights are integers scaled by 1 << kWeightBits, and clamp_fixed
 * brings each sum back to a byte after each pass. For a preview, fit_long_side picks the size, the
 * resize runs if that size differs, and encode_jpeg drops alpha and compresses.
 */
#include "services/image_scale.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/base64.h"

namespace pixtrove {
namespace {

using platform::RgbaImage;

// A weight of 1.0 is 16384. A full-white sum is 255 * 16384 = 4177920, which leaves ample room in
// 32 bits for the overshoot from negative weights.
constexpr int kWeightBits = 14;

// The weight is 1 at distance 0, and 0 at distance 1 and from 2 on. Between 1 and 2 it is
// negative, for example -0.0625 at 1.5, which sharpens edges and can push sums outside the byte
// range.
double catmull_rom(double x) {
  x = std::fabs(x);
  if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
  if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
  return 0.0;
}

// For each target pixel along one axis: the first source pixel and fixed-point
// weights that sum to exactly 1 << kWeightBits.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::int32_t> weights;  // `stride` per target pixel
  std::uint32_t stride = 0;
};

// Both sizes must be at least 1. When shrinking, the filter is stretched by the ratio so that it
// covers the source pixels between targets: 8 to 2 has ratio 4, reach 8 and stride 17. When
// enlarging, the reach stays at 2 source pixels.
Taps taps_for(std::uint32_t source, std::uint32_t target) {
  const double ratio = double(source) / double(target);
  const double widen = std::max(1.0, ratio);
  const double support = 2.0 * widen;
  Taps taps;
  // The widest window, from the floor of one end to the ceiling of the other, is at most this many
  // pixels, so the loop below does not cut weights off.
  taps.stride = std::uint32_t(std::ceil(support)) * 2 + 1;
  taps.first.resize(target);
  taps.count.resize(target);
  taps.weights.assign(std::size_t{target} * taps.stride, 0);
  std::vector<double> w(taps.stride);
  for (std::uint32_t i = 0; i < target; ++i) {
    // Pixel centres lie at half positions. For 8 to 2 the centres are 2 and 6, which keeps the
    // picture from shifting.
    const double center = (i + 0.5) * ratio;
    // The window is cut at the image edges; dividing by the sum of the remaining weights makes up
    // for the missing part.
    const auto lo = std::int64_t(std::max(0.0, std::floor(center - support)));
    const auto hi = std::min<std::int64_t>(source, std::int64_t(std::ceil(center + support)));
    std::uint32_t n = 0;
    double sum = 0.0;
    for (std::int64_t j = lo; j < hi && n < taps.stride; ++j, ++n) {
      w[n] = catmull_rom((double(j) + 0.5 - center) / widen);
      sum += w[n];
    }
    if (n == 0 || sum == 0.0) {
      // Cannot happen for sizes ≥ 1; the nearest pixel keeps it safe anyway.
      n = 1;
      w[0] = 1.0;
      sum = 1.0;
    }
    taps.first[i] = std::uint32_t(lo);
    taps.count[i] = n;
    std::int32_t* out = &taps.weights[std::size_t{i} * taps.stride];
    std::int32_t total = 0;
    std::uint32_t largest = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
      out[k] = std::int32_t(std::lround(w[k] / sum * (1 << kWeightBits)));
      total += out[k];
      if (out[k] > out[largest]) largest = k;
    }
    // Rounding can leave the total slightly off 16384: three equal thirds round to 5461 each,
    // 16383 together. The largest weight takes the difference, where it matters least, so an area
    // of one colour keeps exactly that colour.
    out[largest] += (1 << kWeightBits) - total;
  }
  return taps;
}

std::uint8_t clamp_fixed(std::int32_t acc) {
  // Adding half a unit before the shift rounds to nearest: 8191 gives 0 and 8192 gives 1.
  const std::int32_t v = (acc + (1 << (kWeightBits - 1))) >> kWeightBits;
  return std::uint8_t(std::clamp(v, 0, 255));
}

// One pass along rows: source rows of `sw` pixels into rows of `dw`.
void resize_rows(const std::uint8_t* src, std::uint32_t sw, std::uint8_t* dst, std::uint32_t dw, std::uint32_t rows,
                 const Taps& taps) {
  for (std::uint32_t y = 0; y < rows; ++y) {
    const std::uint8_t* in = src + std::size_t{y} * sw * 4;
    std::uint8_t* out = dst + std::size_t{y} * dw * 4;
    for (std::uint32_t x = 0; x < dw; ++x) {
      const std::int32_t* w = &taps.weights[std::size_t{x} * taps.stride];
      const std::uint8_t* p = in + std::size_t{taps.first[x]} * 4;
      std::int32_t r = 0, g = 0, b = 0, a = 0;
      for (std::uint32_t k = 0; k < taps.count[x]; ++k, p += 4) {
        r += w[k] * p[0];
        g += w[k] * p[1];
        b += w[k] * p[2];
        a += w[k] * p[3];
      }
      out[x * 4 + 0] = clamp_fixed(r);
      out[x * 4 + 1] = clamp_fixed(g);
      out[x * 4 + 2] = clamp_fixed(b);
      out[x * 4 + 3] = clamp_fixed(a);
    }
  }
}

// One pass along columns: `sh` rows of `width` pixels into `dh` rows.
void resize_columns(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width, std::uint32_t dh,
                    const Taps& taps) {
  const std::size_t row = std::size_t{width} * 4;
  // One running sum per channel of a whole row. Adding source rows one after another reads memory
  // in order instead of jumping a row for each pixel.
  std::vector<std::int32_t> acc(row);
  for (std::uint32_t y = 0; y < dh; ++y) {
    std::fill(acc.begin(), acc.end(), 0);
    const std::int32_t* w = &taps.weights[std::size_t{y} * taps.stride];
    for (std::uint32_t k = 0; k < taps.count[y]; ++k) {
      const std::uint8_t* in = src + std::size_t{taps.first[y] + k} * row;
      const std::int32_t wk = w[k];
      for (std::size_t i = 0; i < row; ++i) acc[i] += wk * in[i];
    }
    std::uint8_t* out = dst + std::size_t{y} * row;
    for (std::size_t i = 0; i < row; ++i) out[i] = clamp_fixed(acc[i]);
  }
}

std::uint32_t saturated_round(float value) {
  const float r = std::round(value);
  // Written as a negated comparison so that NaN also gives 0.
  if (!(r > 0.0f)) return 0;
  // The limit as a float is 2^32, just above the largest integer, so values from there on are
  // caught before a cast that would be undefined.
  if (r >= float(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return std::uint32_t(r);
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> fit_long_side(std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t limit) {
  const std::uint32_t longer = std::max(width, height);
  if (longer <= limit) return {width, height};
  const float scale = float(limit) / float(longer);
  // 1920x1080 with limit 640 gives 640x360. For 4000x3 with limit 100 the short side would round
  // to 0, and the minimum of 1 keeps the picture from vanishing.
  return {std::max(1u, saturated_round(float(width) * scale)), std::max(1u, saturated_round(float(height) * scale))};
}

RgbaImage resize_catmull_rom(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  // With no source pixels or an empty target there is nothing to sample, and taps_for would divide
  // by zero for an empty target.
  if (image.width == 0 || image.height == 0 || width == 0 || height == 0) return RgbaImage::transparent(width, height);
  if (width == image.width && height == image.height) return image;
  // Rows first: shrinking the width first leaves less for the column pass.
  std::vector<std::uint8_t> mid(std::size_t{width} * image.height * 4);
  if (width == image.width) {
    mid = image.pixels;
  } else {
    resize_rows(image.pixels.data(), image.width, mid.data(), width, image.height, taps_for(image.width, width));
  }
  if (height == image.height) return {width, height, std::move(mid)};
  RgbaImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  resize_columns(mid.data(), out.pixels.data(), width, height, taps_for(image.height, height));
  return out;
}

Result<std::string> encode_jpeg(const RgbaImage& image, int quality) {
  if (image.width == 0 || image.height == 0) return AppError::other("empty image");
  std::vector<std::uint8_t> rgb(std::size_t{image.width} * image.height * 3);
  const std::size_t pixels = std::size_t{image.width} * image.height;
  for (std::size_t i = 0; i < pixels; ++i) {
    rgb[i * 3 + 0] = image.pixels[i * 4 + 0];
    rgb[i * 3 + 1] = image.pixels[i * 4 + 1];
    rgb[i * 3 + 2] = image.pixels[i * 4 + 2];
  }
  // The QImage borrows the rgb buffer without copying, so the vector must outlive the write. The
  // row length is given because QImage otherwise expects rows padded to 4 bytes: at width 5 a row
  // here is 15 bytes, not 16.
  const QImage view(rgb.data(), int(image.width), int(image.height), int(image.width) * 3, QImage::Format_RGB888);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(quality);
  if (!writer.write(view)) return AppError::other(writer.errorString().toStdString());
  return std::string(bytes.constData(), std::size_t(bytes.size()));
}

std::string jpeg_preview_data_url(const RgbaImage& image, std::uint32_t limit, int quality) {
  if (image.width == 0 || image.height == 0) return {};
  const auto [w, h] = fit_long_side(image.width, image.height, limit);
  // An image that already fits is encoded directly, which saves the full copy resize_catmull_rom
  // would return.
  auto bytes = (w == image.width && h == image.height) ? encode_jpeg(image, quality)
                                                      : encode_jpeg(resize_catmull_rom(image, w, h), quality);
  if (!bytes) return {};
  return "data:image/jpeg;base64," + base64_encode(*bytes);
}

}  // namespace pixtrove
