#include "services/screen_recording/i420_convert.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace pixtrove {
namespace {

// BT.601 weights scaled to the limited range (219 luma, 224 chroma steps), in
// 1/32768ths, in the pixel's byte order: blue, green, red, pad. Each chroma row
// sums to zero, so grey stays exactly at 128.
constexpr int kYB = 3208, kYG = 16519, kYR = 8414;
constexpr int kUB = 14392, kUG = -9535, kUR = -4857;
constexpr int kVB = -2340, kVG = -12052, kVR = 14392;
// Offsets with rounding folded in: luma from one pixel (>> 15), chroma from the
// sum of a 2×2 block (>> 17).
constexpr int kYAdd = (16 << 15) + (1 << 14);
constexpr int kCAdd = (128 << 17) + (1 << 16);

inline std::uint8_t luma(const std::uint8_t* p) {
  return static_cast<std::uint8_t>((kYB * p[0] + kYG * p[1] + kYR * p[2] + kYAdd) >> 15);
}

// Columns [from, width) of one pair of rows.
void convert_columns(const std::uint8_t* r0, const std::uint8_t* r1, std::uint32_t from, std::uint32_t width,
                     std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v) {
  for (std::uint32_t x = from; x < width; x += 2) {
    const std::uint8_t* a = r0 + std::size_t{x} * 4;
    const std::uint8_t* b = r1 + std::size_t{x} * 4;
    y0[x] = luma(a);
    y0[x + 1] = luma(a + 4);
    y1[x] = luma(b);
    y1[x + 1] = luma(b + 4);
    const int sb = a[0] + a[4] + b[0] + b[4];
    const int sg = a[1] + a[5] + b[1] + b[5];
    const int sr = a[2] + a[6] + b[2] + b[6];
    u[x / 2] = static_cast<std::uint8_t>((kUB * sb + kUG * sg + kUR * sr + kCAdd) >> 17);
    v[x / 2] = static_cast<std::uint8_t>((kVB * sb + kVG * sg + kVR * sr + kCAdd) >> 17);
  }
}

#if defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx2")
// Unpacked to 16 bits, a register holds pixels {0,1 | 4,5} (lo) or {2,3 | 6,7} (hi);
// the weighted sums come out as pixels {0..3 | 4..7}.
inline __m256i weigh(__m256i lo, __m256i hi, __m256i c) {
  return _mm256_hadd_epi32(_mm256_madd_epi16(lo, c), _mm256_madd_epi16(hi, c));
}

// 8 + 8 values of 32 bits into 16 bytes, in order.
inline __m128i pack_pair(__m256i a, __m256i b) {
  const __m256i w = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), _MM_SHUFFLE(3, 1, 2, 0));
  return _mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
}

// Sixteen pixels of two rows per step with the same integer arithmetic as
// `convert_columns`, so both give identical bytes.
void convert_rows_avx2(const std::uint8_t* r0, const std::uint8_t* r1, std::uint32_t width, std::uint8_t* y0,
                       std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i cy = _mm256_setr_epi16(kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG, kYR, 0);
  const __m256i cu = _mm256_setr_epi16(kUB, kUG, kUR, 0, kUB, kUG, kUR, 0, kUB, kUG, kUR, 0, kUB, kUG, kUR, 0);
  const __m256i cv = _mm256_setr_epi16(kVB, kVG, kVR, 0, kVB, kVG, kVR, 0, kVB, kVG, kVR, 0, kVB, kVG, kVR, 0);
  const __m256i yadd = _mm256_set1_epi32(kYAdd);
  const __m256i cadd = _mm256_set1_epi32(kCAdd);
  // hadd works within 128-bit lanes; this puts the 2×2 blocks back in order.
  const __m256i block_order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);


  std::uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const std::uint8_t* pa = r0 + std::size_t{x} * 4;
    const std::uint8_t* pb = r1 + std::size_t{x} * 4;
    __m256i lo[4], hi[4];  // row 0 pixels 0..7, 8..15; row 1 the same
    const __m256i in[4] = {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pa)),
                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pa + 32)),
                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pb)),
                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pb + 32))};
    __m256i yv[4];
    for (int i = 0; i < 4; ++i) {
      lo[i] = _mm256_unpacklo_epi8(in[i], zero);
      hi[i] = _mm256_unpackhi_epi8(in[i], zero);
      yv[i] = _mm256_srai_epi32(_mm256_add_epi32(weigh(lo[i], hi[i], cy), yadd), 15);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), pack_pair(yv[0], yv[1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), pack_pair(yv[2], yv[3]));

    const __m256i slo0 = _mm256_add_epi16(lo[0], lo[2]), shi0 = _mm256_add_epi16(hi[0], hi[2]);
    const __m256i slo1 = _mm256_add_epi16(lo[1], lo[3]), shi1 = _mm256_add_epi16(hi[1], hi[3]);
    auto chroma = [&](__m256i c) {
      const __m256i blocks = _mm256_hadd_epi32(weigh(slo0, shi0, c), weigh(slo1, shi1, c));
      return _mm256_srai_epi32(_mm256_add_epi32(_mm256_permutevar8x32_epi32(blocks, block_order), cadd), 17);
    };
    const __m128i uv = pack_pair(chroma(cu), chroma(cv));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), uv);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_srli_si128(uv, 8));
  }
  convert_columns(r0, r1, x, width, y0, y1, u, v);
}
#pragma GCC pop_options

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

template <typename Rows>
void convert(const std::uint8_t* src, std::size_t pitch, std::uint32_t width, std::uint32_t height, I420Planes out,
             Rows rows) {
  const std::size_t chroma_width = width / 2;
  for (std::uint32_t y = 0; y + 1 < height; y += 2) {
    const std::uint8_t* r0 = src + std::size_t{y} * pitch;
    std::uint8_t* y0 = out.y + std::size_t{y} * width;
    rows(r0, r0 + pitch, width, y0, y0 + width, out.u + std::size_t{y / 2} * chroma_width,
         out.v + std::size_t{y / 2} * chroma_width);
  }
}

}  // namespace

void bgrx_to_i420_portable(const std::uint8_t* src, std::size_t pitch, std::uint32_t width, std::uint32_t height,
                           I420Planes out) {
  convert(src, pitch, width, height, out,
          [](const std::uint8_t* r0, const std::uint8_t* r1, std::uint32_t w, std::uint8_t* y0, std::uint8_t* y1,
             std::uint8_t* u, std::uint8_t* v) { convert_columns(r0, r1, 0, w, y0, y1, u, v); });
}

void bgrx_to_i420(const std::uint8_t* src, std::size_t pitch, std::uint32_t width, std::uint32_t height,
                  I420Planes out) {
#if defined(__x86_64__)
  if (has_avx2()) {
    convert(src, pitch, width, height, out, convert_rows_avx2);
    return;
  }
#endif
  bgrx_to_i420_portable(src, pitch, width, height, out);
}

}  // namespace pixtrove
