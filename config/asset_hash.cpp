/*
 * Computes a keyed 128-bit SipHash-1-3 and cuts three 32-bit numbers out of it for the
 * perfect-hash map. Input is absorbed eight bytes at a time, then a last word with the tail and
 * the length, and two squeezes give the two halves. A generated table is only readable with the
 * same hash that placed its keys, so a change here requires packing again.
 */
#include "config/asset_hash.h"

#include <cstring>

namespace pixtrove::config {
namespace {

// b must stay within 1 to 63: 0 would shift right by all 64 bits, which is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t squeeze() {
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// Builds the word from single bytes, so the result does not depend on the machine's byte order or
// on alignment.
std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  SipState s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1 ^ 0xee,
             0x6c7967656e657261ULL ^ k0, 0x7465646279746573ULL ^ k1};
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t whole = data.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le64(bytes + i));
  // The top byte holds the length modulo 256 and the tail fills the low bytes. With 11 bytes,
  // whole is 8, bytes 8 to 10 go to bits 0 to 23 and the value 11 to bits 56 to 63.
  std::uint64_t last = static_cast<std::uint64_t>(data.size()) << 56;
  for (std::size_t i = whole; i < data.size(); ++i) last |= std::uint64_t{bytes[i]} << (8 * (i - whole));
  s.absorb(last);
  s.v2 ^= 0xee;
  Hash128 out{};
  out.lo = s.squeeze();
  s.v1 ^= 0xdd;
  out.hi = s.squeeze();
  return out;
}

SlotHashes slot_hashes(std::uint64_t map_key, std::string_view key) {
  const Hash128 h = siphash13_128(0, map_key, key);
  return {static_cast<std::uint32_t>(h.lo >> 32), static_cast<std::uint32_t>(h.lo),
          static_cast<std::uint32_t>(h.hi)};
}

}  // namespace pixtrove::config
