#pragma once
// A valid PNG whose header claims any size while its body holds almost nothing: the
// shape of a decompression bomb, without the bomb.
#include <cstdint>
#include <string>

namespace pixtrove::test_support {

inline std::uint32_t png_crc32(const std::string& bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline std::string png_be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

inline std::string png_claiming(std::uint32_t width, std::uint32_t height) {
  const std::string ihdr = "IHDR" + png_be32(width) + png_be32(height) + std::string("\x08\x06\x00\x00\x00", 5);
  const std::string idat = std::string("IDAT") + std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_be32(13) + ihdr + png_be32(png_crc32(ihdr)) + png_be32(8) + idat +
         png_be32(png_crc32(idat)) + png_be32(0) + "IEND" + png_be32(png_crc32("IEND"));
}

}  // namespace pixtrove::test_support
