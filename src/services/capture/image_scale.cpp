#include "services/capture/image_scale.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <emmintrin.h>
#include <limits>
#include <optional>
#include <vector>

#include "core/base64.h"
#include "core/parallel.h"

// After <cstdio>: the library's header needs FILE and size_t declared first.
#include <jpeglib.h>

namespace pixtrove {
namespace {

using platform::RgbaImage;

constexpr int kWeightBits = 14;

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

Taps taps_for(std::uint32_t source, std::uint32_t target) {
  const double ratio = double(source) / double(target);
  const double widen = std::max(1.0, ratio);
  const double support = 2.0 * widen;
  Taps taps;
  taps.stride = std::uint32_t(std::ceil(support)) * 2 + 1;
  taps.first.resize(target);
  taps.count.resize(target);
  taps.weights.assign(std::size_t{target} * taps.stride, 0);
  std::vector<double> w(taps.stride);
  for (std::uint32_t i = 0; i < target; ++i) {
    const double center = (i + 0.5) * ratio;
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
    out[largest] += (1 << kWeightBits) - total;
  }
  return taps;
}

std::uint8_t clamp_fixed(std::int32_t acc) {
  const std::int32_t v = (acc + (1 << (kWeightBits - 1))) >> kWeightBits;
  return std::uint8_t(std::clamp(v, 0, 255));
}

// The row pass's taps in pairs for SSE2's multiply-add: two neighbouring pixels'
// channels interleaved as 16-bit values times their two weights give each channel's
// share of both taps in one instruction. A target pixel with an odd number of taps
// gets a zero-weight neighbour; one that cannot (the whole row is its taps) or whose
// weights do not fit 16 bits keeps the plain loop. The sums are the same integers.
struct TapPairs {
  std::vector<std::uint32_t> first;  // first source pixel of the first pair
  std::vector<std::uint32_t> pairs;  // 0: the plain loop
  struct Pair {
    __m128i w;  // w0, w1 four times
  };
  std::vector<Pair> weights;  // `stride` per target pixel
  std::uint32_t stride = 0;
};

TapPairs tap_pairs(const Taps& taps, std::uint32_t source) {
  TapPairs out;
  const std::size_t targets = taps.first.size();
  out.stride = (taps.stride + 2) / 2;
  out.first.assign(targets, 0);
  out.pairs.assign(targets, 0);
  out.weights.assign(targets * out.stride, TapPairs::Pair{_mm_setzero_si128()});
  std::vector<std::int32_t> w(std::size_t{out.stride} * 2);
  for (std::size_t x = 0; x < targets; ++x) {
    const std::int32_t* given = &taps.weights[x * taps.stride];
    const std::uint32_t n = taps.count[x];
    std::uint32_t first = taps.first[x];
    std::fill(w.begin(), w.end(), 0);
    std::copy(given, given + n, w.begin());
    std::uint32_t used = n;
    if (n % 2 != 0) {
      if (first + n < source) {
        used = n + 1;
      } else if (first > 0) {
        first -= 1;
        std::copy_backward(w.begin(), w.begin() + n, w.begin() + n + 1);
        w[0] = 0;
        used = n + 1;
      } else {
        continue;
      }
    }
    if (used / 2 > out.stride) continue;
    const bool fits = std::all_of(w.begin(), w.begin() + used, [](std::int32_t v) { return v >= -32768 && v <= 32767; });
    if (!fits) continue;
    out.first[x] = first;
    out.pairs[x] = used / 2;
    for (std::uint32_t j = 0; j < used / 2; ++j) {
      const auto lo = std::uint16_t(std::int16_t(w[2 * j])), hi = std::uint16_t(std::int16_t(w[2 * j + 1]));
      out.weights[x * out.stride + j].w = _mm_set1_epi32(std::int32_t(std::uint32_t(hi) << 16 | lo));
    }
  }
  return out;
}

// One pass along rows: source rows [from, to) of `sw` pixels into rows of `dw`.
[[gnu::optimize("O3")]] void resize_rows(const std::uint8_t* src, std::uint32_t sw, std::uint8_t* dst, std::uint32_t dw, std::uint32_t from,
                 std::uint32_t to, const Taps& taps, const TapPairs& pairs) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i half = _mm_set1_epi32(1 << (kWeightBits - 1));
  for (std::uint32_t y = from; y < to; ++y) {
    const std::uint8_t* in = src + std::size_t{y} * sw * 4;
    std::uint8_t* out = dst + std::size_t{y} * dw * 4;
    for (std::uint32_t x = 0; x < dw; ++x) {
      const std::uint32_t n = pairs.pairs[x];
      if (n == 0) {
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
        continue;
      }
      const TapPairs::Pair* w = &pairs.weights[std::size_t{x} * pairs.stride];
      const std::uint8_t* p = in + std::size_t{pairs.first[x]} * 4;
      __m128i acc = zero;
      for (std::uint32_t j = 0; j < n; ++j, p += 8) {
        std::int32_t a0, a1;
        std::memcpy(&a0, p, 4);
        std::memcpy(&a1, p + 4, 4);
        const __m128i both = _mm_unpacklo_epi8(_mm_cvtsi32_si128(a0), _mm_cvtsi32_si128(a1));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi8(both, zero), w[j].w));
      }
      acc = _mm_srai_epi32(_mm_add_epi32(acc, half), kWeightBits);
      // Saturated to 0..255 in two packing steps.
      const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(acc, acc), zero);
      const std::int32_t rgba = _mm_cvtsi128_si32(packed);
      std::memcpy(out + std::size_t{x} * 4, &rgba, 4);
    }
  }
}

// One pass along columns: `sh` rows of `width` pixels into target rows [from, to).
[[gnu::optimize("O3")]] void resize_columns(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width, std::uint32_t from,
                    std::uint32_t to, const Taps& taps) {
  const std::size_t row = std::size_t{width} * 4;
  std::vector<std::int32_t> acc(row);
  for (std::uint32_t y = from; y < to; ++y) {
    std::fill(acc.begin(), acc.end(), 0);
    const std::int32_t* w = &taps.weights[std::size_t{y} * taps.stride];
    const std::uint32_t n = taps.count[y];
    const bool fits = std::all_of(w, w + n, [](std::int32_t v) { return v >= -32768 && v <= 32767; });
    std::uint32_t k = 0;
    // Two source rows at a time, bytes interleaved, one multiply-add per eight bytes
    // of each; an odd last tap is paired with its own row at weight 0.
    for (; fits && k < n; k += 2) {
      const std::uint8_t* a = src + std::size_t{taps.first[y] + k} * row;
      const bool pair = k + 1 < n;
      const std::uint8_t* b = pair ? a + row : a;
      const std::int32_t wb = pair ? w[k + 1] : 0;
      const __m128i weights =
          _mm_set1_epi32(std::int32_t(std::uint32_t(std::uint16_t(std::int16_t(wb))) << 16 |
                                      std::uint16_t(std::int16_t(w[k]))));
      std::size_t i = 0;
      for (; i + 16 <= row; i += 16) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        const __m128i lo = _mm_unpacklo_epi8(va, vb), hi = _mm_unpackhi_epi8(va, vb);
        const __m128i zero = _mm_setzero_si128();
        __m128i* sum = reinterpret_cast<__m128i*>(acc.data() + i);
        _mm_storeu_si128(sum + 0, _mm_add_epi32(_mm_loadu_si128(sum + 0),
                                                _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), weights)));
        _mm_storeu_si128(sum + 1, _mm_add_epi32(_mm_loadu_si128(sum + 1),
                                                _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), weights)));
        _mm_storeu_si128(sum + 2, _mm_add_epi32(_mm_loadu_si128(sum + 2),
                                                _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), weights)));
        _mm_storeu_si128(sum + 3, _mm_add_epi32(_mm_loadu_si128(sum + 3),
                                                _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), weights)));
      }
      for (; i < row; ++i) acc[i] += w[k] * a[i] + wb * b[i];
    }
    for (; k < n; ++k) {
      const std::uint8_t* in = src + std::size_t{taps.first[y] + k} * row;
      const std::int32_t wk = w[k];
      for (std::size_t i = 0; i < row; ++i) acc[i] += wk * in[i];
    }
    std::uint8_t* out = dst + std::size_t{y} * row;
    for (std::size_t i = 0; i < row; ++i) out[i] = clamp_fixed(acc[i]);
  }
}

// `rows` rows of work in bands, one thread each, so a large resize is not held up
// by one core; small images stay on the calling thread.
template <typename Fn>
void in_bands(std::uint32_t rows, std::size_t bytes_per_row, Fn&& fn) {
  constexpr std::size_t kMinBandBytes = 512 * 1024;
  const std::size_t bands = std::clamp<std::size_t>(std::size_t{rows} * bytes_per_row / kMinBandBytes, 1,
                                                    std::min<std::size_t>(core_count(), rows));
  run_parallel(bands, [&](std::size_t b) {
    fn(std::uint32_t(rows * b / bands), std::uint32_t(rows * (b + 1) / bands));
  });
}

// Each k × k block averaged into one pixel (partial blocks at the right and bottom
// edges over the pixels they have): a cheap first step for a large reduction, after
// which Catmull-Rom does the rest at a ratio of 1.5 or more.
RgbaImage box_reduce(const RgbaImage& image, std::uint32_t k) {
  const std::uint32_t w = (image.width + k - 1) / k, h = (image.height + k - 1) / k;
  RgbaImage out{w, h, platform::resident_buffer(std::size_t{w} * h * 4)};
  in_bands(h, std::size_t{image.width} * 4 * k, [&](std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> sums(std::size_t{w} * 4);
    for (std::uint32_t y = from; y < to; ++y) {
      std::fill(sums.begin(), sums.end(), 0);
      const std::uint32_t y0 = y * k, y1 = std::min(image.height, y0 + k);
      for (std::uint32_t sy = y0; sy < y1; ++sy) {
        const std::uint8_t* in = image.pixels.data() + std::size_t{sy} * image.width * 4;
        for (std::uint32_t x = 0; x < w; ++x) {
          std::uint32_t* s = &sums[std::size_t{x} * 4];
          const std::uint32_t end = std::min(image.width, (x + 1) * k);
          for (std::uint32_t sx = x * k; sx < end; ++sx) {
            s[0] += in[sx * 4 + 0], s[1] += in[sx * 4 + 1], s[2] += in[sx * 4 + 2], s[3] += in[sx * 4 + 3];
          }
        }
      }
      std::uint8_t* out_row = out.pixels.data() + std::size_t{y} * w * 4;
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint32_t n = (std::min(image.width, (x + 1) * k) - x * k) * (y1 - y0);
        for (int c = 0; c < 4; ++c) out_row[x * 4 + c] = std::uint8_t((sums[std::size_t{x} * 4 + c] + n / 2) / n);
      }
    }
  });
  return out;
}

// libjpeg reports a fatal error through this; the encode returns to its start.
struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_fail(j_common_ptr info) {
  auto* failure = reinterpret_cast<JpegFailure*>(info->err);
  (*info->err->format_message)(info, failure->message);
  std::longjmp(failure->jump, 1);
}

// The encode itself, with nothing to unwind between the jump's start and its end:
// RGBX rows straight from `rows` (the fourth byte is skipped by the library, so no
// RGB copy of the image is made), the library's defaults at this quality, as the
// image library's JPEG writer sets it up (same tables, sampling and DCT).
bool jpeg_encode_raw(jpeg_compress_struct& info, JpegFailure& failure, std::uint32_t width, std::uint32_t from,
                     std::uint32_t to, int quality, const JpegRows& rows, std::uint8_t* scratch, unsigned char** out,
                     unsigned long* size) {
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpeg_fail;
  failure.message[0] = 0;
  if (setjmp(failure.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, out, size);
  info.image_width = width;
  info.image_height = to - from;
  info.input_components = 4;
  info.in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rows(from + info.next_scanline, scratch));
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

// Rows [from, to) of an image of this width, as `rows` gives them, as one JPEG.
Result<std::string> jpeg_of_rows(std::uint32_t width, std::uint32_t from, std::uint32_t to, int quality,
                                 const JpegRows& rows) {
  std::vector<std::uint8_t> scratch(std::size_t{width} * 4);
  jpeg_compress_struct info{};
  JpegFailure failure{};
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const bool ok = jpeg_encode_raw(info, failure, width, from, to, std::clamp(quality, 1, 100), rows, scratch.data(),
                                  &out, &size);
  std::string bytes = ok && out ? std::string(reinterpret_cast<const char*>(out), size) : std::string();
  std::free(out);
  if (!ok) return AppError::other(std::string("JPEG encoding failed: ") + failure.message);
  return bytes;
}

// Below this many pixels per strip a JPEG is encoded in one piece.
constexpr std::size_t kMinStripPixels = 1 << 20;
// Strips are whole MCU rows (16 pixel rows with subsampled chroma, 8 without).
constexpr std::uint32_t kStripRowUnit = 16;

// Where a baseline JPEG's parts are: the frame header's height field, the scan
// header, the coded data, and the MCU size from the sampling factors.
struct JpegLayout {
  std::size_t height_at = 0, scan_header = 0, data = 0;
  std::uint32_t mcu_width = 0, mcu_height = 0;
};

std::uint32_t be16(const std::string& b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 8) | std::uint8_t(b[at + 1]);
}

std::optional<JpegLayout> jpeg_layout(const std::string& b) {
  if (b.size() < 4 || std::uint8_t(b[0]) != 0xff || std::uint8_t(b[1]) != 0xd8) return std::nullopt;
  if (std::uint8_t(b[b.size() - 2]) != 0xff || std::uint8_t(b[b.size() - 1]) != 0xd9) return std::nullopt;
  JpegLayout layout;
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (std::uint8_t(b[at]) != 0xff) return std::nullopt;
    const std::uint8_t marker = std::uint8_t(b[at + 1]);
    const std::size_t end = at + 2 + be16(b, at + 2);
    if (end > b.size()) return std::nullopt;
    if (marker == 0xc0) {  // baseline frame
      if (end < at + 10) return std::nullopt;
      const std::size_t components = std::uint8_t(b[at + 9]);
      if (end < at + 10 + components * 3) return std::nullopt;
      std::uint32_t h = 1, v = 1;
      for (std::size_t c = 0; c < components; ++c) {
        const std::uint8_t sampling = std::uint8_t(b[at + 11 + c * 3]);
        h = std::max<std::uint32_t>(h, sampling >> 4);
        v = std::max<std::uint32_t>(v, sampling & 15);
      }
      layout.height_at = at + 5;
      layout.mcu_width = 8 * h;
      layout.mcu_height = 8 * v;
    } else if ((marker >= 0xc1 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) ||
               marker == 0xdd) {
      return std::nullopt;  // not baseline, or restarts of its own
    } else if (marker == 0xda) {
      if (layout.height_at == 0) return std::nullopt;
      layout.scan_header = at;
      layout.data = end;
      return layout;
    }
    at = end;
  }
  return std::nullopt;
}

// Strips of the same width, each a JPEG of whole MCU rows made with the same
// settings, joined into one JPEG: the first strip's headers with the full height and
// a restart interval of one strip, then every strip's coded data with restart
// markers between them. Each strip was coded from a fresh DC prediction, which is
// what a restart means, so the result decodes to the pixels of a one-piece encode.
std::optional<std::string> join_jpeg_strips(const std::vector<std::string>& strips, std::uint32_t width,
                                            std::uint32_t height, std::uint32_t strip_rows) {
  const auto first = jpeg_layout(strips.front());
  if (!first || first->mcu_height == 0 || strip_rows % first->mcu_height != 0) return std::nullopt;
  const std::uint32_t interval =
      (width + first->mcu_width - 1) / first->mcu_width * (strip_rows / first->mcu_height);
  if (interval == 0 || interval > 0xffff) return std::nullopt;
  const std::string& head = strips.front();
  std::size_t total = head.size();
  for (std::size_t i = 1; i < strips.size(); ++i) {
    const auto layout = jpeg_layout(strips[i]);
    // Every header byte but the height must match the first strip's.
    if (!layout || layout->data != first->data || layout->height_at != first->height_at ||
        strips[i].compare(0, first->height_at, head, 0, first->height_at) != 0 ||
        strips[i].compare(first->height_at + 2, first->data - first->height_at - 2, head, first->height_at + 2,
                          first->data - first->height_at - 2) != 0) {
      return std::nullopt;
    }
    total += strips[i].size() - first->data;
  }
  std::string out;
  out.reserve(total + 8);
  out.append(head, 0, first->height_at);
  out += char(height >> 8);
  out += char(height & 0xff);
  out.append(head, first->height_at + 2, first->scan_header - first->height_at - 2);
  out += {char(0xff), char(0xdd), 0, 4, char(interval >> 8), char(interval & 0xff)};
  out.append(head, first->scan_header, first->data - first->scan_header);
  for (std::size_t i = 0; i < strips.size(); ++i) {
    if (i > 0) out += {char(0xff), char(0xd0 + (i - 1) % 8)};
    out.append(strips[i], first->data, strips[i].size() - first->data - 2);
  }
  out += {char(0xff), char(0xd9)};
  return out;
}

std::uint32_t saturated_round(float value) {
  const float r = std::round(value);
  if (!(r > 0.0f)) return 0;
  if (r >= float(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return std::uint32_t(r);
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> fit_long_side(std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t limit) {
  const std::uint32_t longer = std::max(width, height);
  if (longer <= limit) return {width, height};
  const float scale = float(limit) / float(longer);
  return {std::max(1u, saturated_round(float(width) * scale)), std::max(1u, saturated_round(float(height) * scale))};
}

RgbaImage resize_catmull_rom(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  if (image.width == 0 || image.height == 0 || width == 0 || height == 0) return RgbaImage::transparent(width, height);
  if (width == image.width && height == image.height) return image;
  // Rows first: shrinking the width first leaves less for the column pass.
  std::vector<std::uint8_t> mid;
  if (width == image.width) {
    mid = image.pixels;
  } else {
    mid = platform::resident_buffer(std::size_t{width} * image.height * 4);
    const Taps taps = taps_for(image.width, width);
    const TapPairs pairs = tap_pairs(taps, image.width);
    in_bands(image.height, std::size_t{image.width} * 4 * taps.stride, [&](std::uint32_t from, std::uint32_t to) {
      resize_rows(image.pixels.data(), image.width, mid.data(), width, from, to, taps, pairs);
    });
  }
  if (height == image.height) return {width, height, std::move(mid)};
  RgbaImage out{width, height, platform::resident_buffer(std::size_t{width} * height * 4)};
  const Taps taps = taps_for(image.height, height);
  in_bands(height, std::size_t{width} * 4 * taps.stride, [&](std::uint32_t from, std::uint32_t to) {
    resize_columns(mid.data(), out.pixels.data(), width, from, to, taps);
  });
  return out;
}

RgbaImage shrink_for_preview(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > image.width || height > image.height) {
    return resize_catmull_rom(image, width, height);
  }
  const double ratio = std::min(double(image.width) / width, double(image.height) / height);
  const auto k = std::uint32_t(ratio / 1.5);
  if (k < 2) return resize_catmull_rom(image, width, height);
  return resize_catmull_rom(box_reduce(image, k), width, height);
}

Result<std::string> encode_jpeg_rows(std::uint32_t width, std::uint32_t height, int quality, const JpegRows& rows,
                                     unsigned max_strips) {
  if (width == 0 || height == 0) return AppError::other("empty image");
  const std::size_t pixels = std::size_t{width} * height;
  const unsigned cores = max_strips ? max_strips : core_count();
  const std::size_t wanted = std::min<std::size_t>(cores, pixels / kMinStripPixels);
  if (wanted < 2 || height < 2 * kStripRowUnit) return jpeg_of_rows(width, 0, height, quality, rows);

  std::uint32_t strip_rows = std::uint32_t((height + wanted - 1) / wanted);
  strip_rows = (strip_rows + kStripRowUnit - 1) / kStripRowUnit * kStripRowUnit;
  // The restart interval (MCUs per strip) is a 16-bit field.
  const std::uint32_t mcus_per_row = (width + kStripRowUnit - 1) / kStripRowUnit;
  strip_rows = std::max(kStripRowUnit, std::min(strip_rows, 0xffffu / mcus_per_row * kStripRowUnit));
  const std::size_t count = (height + strip_rows - 1) / strip_rows;
  std::vector<Result<std::string>> strips(count, AppError::other("not encoded"));
  run_parallel(count, [&](std::size_t i) {
    const auto from = std::uint32_t(i * strip_rows);
    strips[i] = jpeg_of_rows(width, from, std::min(height, from + strip_rows), quality, rows);
  });
  std::vector<std::string> parts;
  for (auto& strip : strips) {
    if (!strip) return strip.error();
    parts.push_back(std::move(*strip));
  }
  if (auto joined = join_jpeg_strips(parts, width, height, strip_rows)) return std::move(*joined);
  // Tables or sampling not as expected: one encode of the whole image instead.
  return jpeg_of_rows(width, 0, height, quality, rows);
}

Result<std::string> encode_jpeg(const RgbaImage& image, int quality, unsigned max_strips) {
  const auto rows = [&image](std::uint32_t y, std::uint8_t*) -> const std::uint8_t* {
    return image.pixels.data() + std::size_t{y} * image.width * 4;
  };
  return encode_jpeg_rows(image.width, image.height, quality, rows, max_strips);
}

std::string jpeg_preview_data_url(const RgbaImage& image, std::uint32_t limit, int quality) {
  if (image.width == 0 || image.height == 0) return {};
  const auto [w, h] = fit_long_side(image.width, image.height, limit);
  auto bytes = (w == image.width && h == image.height) ? encode_jpeg(image, quality)
                                                      : encode_jpeg(shrink_for_preview(image, w, h), quality);
  if (!bytes) return {};
  return "data:image/jpeg;base64," + base64_encode(*bytes);
}

}  // namespace pixtrove
