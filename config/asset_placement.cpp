/*
 * Searches for a hash key and one displacement pair per bucket under which n keys fill exactly n
 * slots, so that a lookup needs a single probe. place_keys draws candidate hash keys from a fixed
 * sequence and hands each to place_with_key, which gives up when a bucket fits nowhere. The first
 * candidate that works is used.
 */
#include "config/asset_placement.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "config/asset_hash.h"

namespace pixtrove::config {
namespace {

// Hash and displace: the fullest buckets first, each trying displacement pairs until
// all its keys land in free slots.
std::optional<Placement> place_with_key(const std::vector<std::string>& keys, std::uint64_t hash_key) {
  const std::size_t n = keys.size();
  // Displacements are 32-bit; a table that large is never packed.
  if (n > UINT32_MAX / 2) return std::nullopt;
  // Rounds up to about five keys a bucket: 11 keys give (11 + 4) / 5 = 3 buckets.
  const std::size_t bucket_count = (n + 4) / 5;
  std::vector<SlotHashes> hashes;
  hashes.reserve(n);
  for (const auto& k : keys) hashes.push_back(slot_hashes(hash_key, k));
  std::vector<std::vector<std::size_t>> buckets(bucket_count);
  for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % bucket_count].push_back(i);
  std::vector<std::size_t> order(bucket_count);
  for (std::size_t b = 0; b < bucket_count; ++b) order[b] = b;
  // Full buckets are hardest to fit, so they go while most slots are free. The stable sort keeps
  // equal buckets in index order, which keeps the result repeatable.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  Placement p;
  p.hash_key = hash_key;
  p.pairs.assign(bucket_count, {0, 0});
  std::vector<std::optional<std::size_t>> taken(n);
  std::vector<std::uint32_t> want;
  for (std::size_t b : order) {
    if (buckets[b].empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        want.clear();
        for (std::size_t i : buckets[b]) {
          const std::uint32_t idx = displaced_index(hashes[i], d1, d2, static_cast<std::uint32_t>(n));
          // Stops at a slot held by an earlier bucket or already wanted by this one. That leaves
          // want short, and the size test below rejects the pair.
          if (taken[idx] || std::find(want.begin(), want.end(), idx) != want.end()) break;
          want.push_back(idx);
        }
        if (want.size() != buckets[b].size()) continue;
        for (std::size_t j = 0; j < want.size(); ++j) taken[want[j]] = buckets[b][j];
        p.pairs[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  // n keys now sit in n distinct slots, so each optional holds a value and can be read without a
  // test.
  for (const auto& t : taken) p.slots.push_back(*t);
  return p;
}

}  // namespace

Placement place_keys(const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  std::uint64_t seed = 0;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    // A SplitMix64 sequence with a fixed start: well-spread hash keys, yet the same ones in each
    // run.
    seed += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = seed;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    if (auto p = place_with_key(keys, z)) return *p;
  }
  // Equal keys hash alike under any hash key and can never be separated, so duplicate input ends
  // here after all the attempts.
  throw std::runtime_error("no perfect hash found for the asset keys");
}

}  // namespace pixtrove::config
