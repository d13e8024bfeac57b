#pragma once
// Build-time construction of a perfect-hash map (used by the asset packer): a hash
// key and displacement pairs under which every key lands in its own slot.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pixtrove::config {

struct Placement {
  std::uint64_t hash_key = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;  // one per bucket of ~5 keys
  std::vector<std::size_t> slots;  // slots[entry index] = position of the key in the input
};

// Deterministic: the same keys give the same placement. Empty input, empty placement.
Placement place_keys(const std::vector<std::string>& keys);

}  // namespace pixtrove::config
