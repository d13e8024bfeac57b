#pragma once
// Hashing shared by the asset packer (at build time) and the packed table's lookup
// (at run time): SipHash-1-3 with a 128-bit result, and the slot a key lands in.
#include <cstdint>
#include <string_view>

namespace pixtrove::config {

struct Hash128 {
  std::uint64_t lo;
  std::uint64_t hi;
};

Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data);

struct SlotHashes {
  std::uint32_t g;   // picks the displacement pair
  std::uint32_t f1;  // multiplied by the pair's first number
  std::uint32_t f2;  // added with the pair's second number
};

SlotHashes slot_hashes(std::uint64_t map_key, std::string_view key);

// The entry index of a key, given the pair its bucket chose.
inline std::uint32_t displaced_index(const SlotHashes& h, std::uint32_t d1, std::uint32_t d2,
                                     std::uint32_t entry_count) {
  return static_cast<std::uint32_t>(h.f1 * d1 + h.f2 + d2) % entry_count;
}

}  // namespace pixtrove::config
