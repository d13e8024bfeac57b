/*
 * Encodes bytes as Base64 and decodes them in two ways. Encoding and the plain decoder use
 * OpenSSL's block functions, with the checks OpenSSL does not make done beforehand. The canonical
 * decoder works from its own symbol table, also refuses stray bits in the last symbol, and says
 * what was wrong and where.
 */
#include "core/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace pixtrove {

std::string base64_encode(std::string_view bytes) {
  // Four symbols for every three bytes begun: 3 bytes need 4, 4 bytes need 8. EVP_EncodeBlock also
  // writes a closing NUL, which falls on the string's own terminator and is not counted in its
  // result.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto is_alphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  };
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // EVP_DecodeBlock trims white space at the ends by itself, so this check must come first to keep
  // the decoder strict. It also catches a misplaced "=": in "A===" two count as padding and the
  // third fails here.
  if (!std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding), is_alphabet)) {
    return std::nullopt;
  }
  // EVP_DecodeBlock counts the padding as decoded zero bytes; they are cut off below.
  std::string out(3 * (text.size() / 4), '\0');
  int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // "TWE=" decodes to 3 bytes with 1 padding, which leaves the 2 bytes "Ma".
  out.resize(static_cast<std::size_t>(written) - padding);
  return out;
}

namespace {

// Maps a byte to its 6-bit value, or -1 outside the alphabet. Index it with unsigned char, since a
// negative char would fall outside the array.
constexpr std::array<std::int8_t, 256> kSymbolValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}();

Base64Decoded fault(const char* what, unsigned char symbol, std::size_t offset) {
  char text[96];
  std::snprintf(text, sizeof text, "%s 0x%02x at offset %zu", what, symbol, offset);
  return {std::nullopt, text};
}

}  // namespace

Base64Decoded base64_decode_canonical(std::string_view text) {
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t symbols = text.size() - padding;
  // Symbols are checked before the length, so a stray line break is reported with its offset
  // rather than as a bad length.
  for (std::size_t i = 0; i < symbols; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kSymbolValues[c] < 0) return fault("invalid symbol", c, i);
  }
  if (text.size() % 4 != 0) return {std::nullopt, "invalid length " + std::to_string(text.size())};
  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t group = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    group = (group << 6) | static_cast<std::uint32_t>(kSymbolValues[static_cast<unsigned char>(text[i])]);
    if (i % 4 == 3) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>(group >> 8));
      out.push_back(static_cast<char>(group));
      group = 0;
    }
  }
  if (padding > 0) {
    // 2 symbols carry 1 byte (4 spare bits), 3 symbols carry 2 bytes (2 spare bits).
    const std::uint32_t spare_bits = padding == 2 ? 4 : 2;
    // "TWE=" ends in value 4, whose low two bits are zero, and passes; "TWF=" ends in 5 and is
    // refused, though both would give the same bytes.
    if ((group & ((1u << spare_bits) - 1)) != 0) {
      return fault("non-zero trailing bits in symbol", static_cast<unsigned char>(text[symbols - 1]), symbols - 1);
    }
    group >>= spare_bits;
    if (padding == 2) {
      out.push_back(static_cast<char>(group));
    } else {
      out.push_back(static_cast<char>(group >> 8));
      out.push_back(static_cast<char>(group));
    }
  }
  return {std::move(out), {}};
}

}  // namespace pixtrove
