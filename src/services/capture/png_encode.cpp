#include "services/capture/png_encode.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/parallel.h"

namespace pixtrove {
namespace {

constexpr std::size_t kWindow = 32 * 1024;
// Below this many filtered bytes a band is not worth a thread of its own.
constexpr std::size_t kMinBandBytes = 256 * 1024;
constexpr std::size_t kMaxChunk = 1024 * 1024;

// A filtered byte read as signed, by its magnitude.
unsigned weight(std::uint8_t v) { return unsigned(std::abs(int(std::int8_t(v)))); }

std::uint8_t paeth(int a, int b, int c) {
  const int p = b - c, q = a - c;
  const int pa = std::abs(p), pb = std::abs(q), pc = std::abs(p + q);
  return std::uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// One candidate filter of `row` into `dst` (no type byte); answers the sum of the
// filtered bytes as signed magnitudes, the measure the choice is made by. It stops
// early once the sum passes `limit`: such a candidate is not taken anyway. Blocks
// keep the inner loop free of that test, so it vectorises.
template <int Type>
[[gnu::optimize("O3")]] std::size_t apply_filter(const std::uint8_t* row, const std::uint8_t* prev, std::size_t n,
                                                 std::size_t bpp, std::uint8_t* dst, std::size_t limit) {
  auto predict = [](int a, int b, int c) {
    if constexpr (Type == 1) return a;
    if constexpr (Type == 2) return b;
    if constexpr (Type == 3) return (a + b) >> 1;
    if constexpr (Type == 4) return int(paeth(a, b, c));
    return 0;
  };
  std::size_t sum = 0;
  const std::size_t head = std::min(bpp, n);
  for (std::size_t i = 0; i < head; ++i) {
    dst[i] = std::uint8_t(row[i] - predict(0, prev[i], 0));
    sum += weight(dst[i]);
  }
  constexpr std::size_t kBlock = 512;
  for (std::size_t start = head; start < n && sum <= limit; start += kBlock) {
    const std::size_t end = std::min(n, start + kBlock);
    unsigned block = 0;
    for (std::size_t i = start; i < end; ++i) {
      const auto d = std::uint8_t(row[i] - predict(row[i - bpp], prev[i], prev[i - bpp]));
      dst[i] = d;
      block += weight(d);
    }
    sum += block;
  }
  return sum;
}

using FilterFn = std::size_t (*)(const std::uint8_t*, const std::uint8_t*, std::size_t, std::size_t, std::uint8_t*,
                                 std::size_t);
constexpr std::array<FilterFn, 5> kFilters = {apply_filter<0>, apply_filter<1>, apply_filter<2>, apply_filter<3>,
                                              apply_filter<4>};

struct RowFilter {
  std::size_t bytes;  // per row, without the type byte
  std::size_t bpp;
  int fixed;          // -1: choose per row
  std::vector<std::uint8_t> trial;

  RowFilter(std::size_t bytes, std::size_t bpp, int fixed) : bytes(bytes), bpp(bpp), fixed(fixed), trial(bytes) {}

  // The row with the filter of the least sum (the first on a tie), type byte first.
  void run(const std::uint8_t* row, const std::uint8_t* prev, std::uint8_t* out) {
    if (fixed >= 0) {
      out[0] = std::uint8_t(fixed);
      kFilters[std::size_t(fixed)](row, prev, bytes, bpp, out + 1, SIZE_MAX);
      return;
    }
    std::size_t best = kFilters[0](row, prev, bytes, bpp, out + 1, SIZE_MAX);
    out[0] = 0;
    for (std::size_t type = 1; type < kFilters.size(); ++type) {
      const std::size_t sum = kFilters[type](row, prev, bytes, bpp, trial.data(), best);
      if (sum < best) {
        best = sum;
        out[0] = std::uint8_t(type);
        std::memcpy(out + 1, trial.data(), bytes);
      }
    }
  }
};

// Row `y` of the image in the file's layout.
void layout_row(const RgbaImage& image, std::uint32_t y, bool drop_alpha, std::uint8_t* out) {
  const std::uint8_t* src = image.pixels.data() + std::size_t{y} * image.width * 4;
  if (!drop_alpha) {
    std::memcpy(out, src, std::size_t{image.width} * 4);
    return;
  }
  for (std::uint32_t x = 0; x < image.width; ++x, src += 4, out += 3) {
    out[0] = src[0], out[1] = src[1], out[2] = src[2];
  }
}

// Input into the deflate stream, its output appended to `out`.
bool feed(z_stream& zs, const std::uint8_t* data, std::size_t size, int flush, std::string& out) {
  std::array<char, 64 * 1024> buffer;
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = uInt(size);
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
    zs.avail_out = uInt(buffer.size());
    if (deflate(&zs, flush) == Z_STREAM_ERROR) return false;
    out.append(buffer.data(), buffer.size() - zs.avail_out);
  } while (zs.avail_out == 0);
  return true;
}

struct Band {
  std::uint32_t from = 0, to = 0;  // rows
  bool last = false;
  std::string deflated;
  uLong adler = 0;
  bool ok = false;
};

// Rows [from, to) filtered and deflated as they come, so each row is compressed while
// it is still in the cache. The dictionary is the filtered data just above the band,
// made again here as the band before makes it. Every band but the last ends on a byte
// boundary (sync flush), so the bands join into one stream.
void encode_band(const RgbaImage& image, const PngOptions& options, Band& band) {
  const bool drop_alpha = options.drop_alpha;
  const std::size_t bpp = drop_alpha ? 3 : 4;
  const std::size_t row_bytes = std::size_t{image.width} * bpp;
  const std::size_t stride = row_bytes + 1;
  RowFilter filter(row_bytes, bpp, options.filter);
  std::vector<std::uint8_t> prev(row_bytes, 0), row(row_bytes), filtered(stride);
  auto next_row = [&](std::uint32_t y, std::uint8_t* out) {
    layout_row(image, y, drop_alpha, row.data());
    filter.run(row.data(), prev.data(), out);
    prev.swap(row);
  };

  z_stream zs{};
  if (deflateInit2(&zs, options.level, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK) return;
  bool ok = true;
  if (band.from > 0) {
    const std::uint32_t rows = std::min<std::uint32_t>(band.from, std::uint32_t((kWindow + stride - 1) / stride));
    const std::uint32_t start = band.from - rows;
    if (start > 0) layout_row(image, start - 1, drop_alpha, prev.data());
    std::vector<std::uint8_t> above(std::size_t{rows} * stride);
    for (std::uint32_t y = start; y < band.from; ++y) next_row(y, above.data() + std::size_t{y - start} * stride);
    const std::size_t size = std::min(kWindow, above.size());
    ok = deflateSetDictionary(&zs, above.data() + above.size() - size, uInt(size)) == Z_OK;
  }
  uLong adler = adler32(0, nullptr, 0);
  for (std::uint32_t y = band.from; ok && y < band.to; ++y) {
    next_row(y, filtered.data());
    adler = adler32(adler, filtered.data(), uInt(stride));
    const int flush = y + 1 < band.to ? Z_NO_FLUSH : band.last ? Z_FINISH : Z_SYNC_FLUSH;
    ok = feed(zs, filtered.data(), stride, flush, band.deflated);
  }
  deflateEnd(&zs);
  band.adler = adler;
  band.ok = ok;
}

void put32(std::string& s, std::uint32_t v) {
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  s.append(b, 4);
}

void put_chunk(std::string& file, const char* type, const char* data, std::size_t size) {
  put32(file, std::uint32_t(size));
  const std::size_t start = file.size();
  file.append(type, 4);
  file.append(data, size);
  put32(file, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(file.data() + start), uInt(size + 4))));
}

}  // namespace

Result<std::string> encode_png(const RgbaImage& image, const PngOptions& options) {
  if (image.width == 0 || image.height == 0 || image.pixels.size() < std::size_t{image.width} * image.height * 4) {
    return AppError::other("no image to encode");
  }
  if (options.filter < -1 || options.filter > 4 || options.level < 0 || options.level > 9) {
    return AppError::other("unknown PNG filter or deflate level");
  }
  const std::size_t bpp = options.drop_alpha ? 3 : 4;
  const std::size_t row_bytes = std::size_t{image.width} * bpp;
  const std::size_t stride = row_bytes + 1;
  const std::size_t total = stride * image.height;

  unsigned cores = options.max_threads ? options.max_threads : core_count();
  const std::size_t bands = std::clamp<std::size_t>(total / kMinBandBytes, 1, std::min<std::size_t>(cores, image.height));

  std::vector<Band> parts(bands);
  for (std::size_t b = 0; b < bands; ++b) {
    parts[b].from = std::uint32_t(std::size_t{image.height} * b / bands);
    parts[b].to = std::uint32_t(std::size_t{image.height} * (b + 1) / bands);
    parts[b].last = b + 1 == bands;
  }
  run_parallel(bands, [&](std::size_t b) { encode_band(image, options, parts[b]); });
  if (std::any_of(parts.begin(), parts.end(), [](const Band& b) { return !b.ok; })) {
    return AppError::other("PNG compression failed");
  }

  // Each buffer sized once: growing a large one copies it and touches fresh pages.
  std::size_t deflated = 0;
  for (const Band& b : parts) deflated += b.deflated.size();
  std::string stream;
  stream.reserve(deflated + 6);
  stream.append("\x78\x9c", 2);
  uLong adler = parts[0].adler;
  for (std::size_t b = 0; b < bands; ++b) {
    stream += parts[b].deflated;
    if (b > 0) adler = adler32_combine(adler, parts[b].adler, z_off_t(std::size_t{parts[b].to - parts[b].from} * stride));
  }
  put32(stream, std::uint32_t(adler));

  std::string file;
  file.reserve(stream.size() + (stream.size() / kMaxChunk + 1) * 12 + 128);
  file.append("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put32(header, image.width);
  put32(header, image.height);
  header += std::string{char(8), char(options.drop_alpha ? 2 : 6), 0, 0, 0};
  put_chunk(file, "IHDR", header.data(), header.size());
  if (options.dots_per_meter > 0) {
    std::string phys;
    put32(phys, std::uint32_t(options.dots_per_meter));
    put32(phys, std::uint32_t(options.dots_per_meter));
    phys += char(1);  // unit: metre
    put_chunk(file, "pHYs", phys.data(), phys.size());
  }
  for (std::size_t at = 0; at < stream.size(); at += kMaxChunk) {
    put_chunk(file, "IDAT", stream.data() + at, std::min(kMaxChunk, stream.size() - at));
  }
  put_chunk(file, "IEND", "", 0);
  return file;
}

}  // namespace pixtrove
