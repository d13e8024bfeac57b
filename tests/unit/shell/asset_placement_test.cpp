// The perfect-hash map: a placement made at build time must find every key at the
// one slot the lookup computes, and nothing else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/asset_placement.h"
#include "config/asset_table.h"

using namespace pixtrove::config;

namespace {

struct BuiltMap {
  std::vector<std::string> keys;
  Placement placement;
  std::vector<PackedFile> entries;
  PerfectHashMap<PackedFile> map() const { return {placement.hash_key, placement.pairs, entries}; }
};

// Entries are stored in slot order, and each keeps the input position of its key in the size
// field, so a test can tell which key an entry came from.
BuiltMap build(std::vector<std::string> keys) {
  BuiltMap m{std::move(keys), {}, {}};
  m.placement = place_keys(m.keys);
  for (std::size_t slot : m.placement.slots) m.entries.push_back({m.keys[slot], nullptr, slot});
  return m;
}

}  // namespace

TEST(PerfectHashMap, every_key_is_found_at_its_own_entry) {
  // The sizes 5, 6 and 7 lie around the point where a second pair becomes necessary.
  for (std::size_t n : {1u, 2u, 5u, 6u, 7u, 337u}) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back("/assets/flags/K" + std::to_string(i) + ".svg");
    const BuiltMap m = build(keys);
    // One pair serves up to five keys, rounded up: 5 keys need 1, 6 need 2 and 337 need 68.
    ASSERT_EQ(m.placement.pairs.size(), (n + 4) / 5) << n;
    const auto map = m.map();
    for (std::size_t i = 0; i < n; ++i) {
      const PackedFile* found = map.find(keys[i]);
      ASSERT_NE(found, nullptr) << keys[i];
      EXPECT_EQ(found->size, i);  // the entry carries the key's input position
    }
  }
}

TEST(PerfectHashMap, absent_keys_and_near_misses_are_not_found) {
  const BuiltMap m = build({"/src/index.html", "/src/app.css", "/assets/flags/DE.svg", "/assets/globe.svg"});
  const auto map = m.map();
  // An absent key can still hash to an occupied slot, so the lookup has to compare the whole key,
  // including case and trailing characters.
  for (const char* key : {"/src/Index.html", "/src/index.htm", "/assets/flags/de.svg", "",
                          "/assets/globe.svg/", "/src/app.css "}) {
    EXPECT_EQ(map.find(key), nullptr) << key;
  }
  // A map without entries must answer before it computes a slot, as there is none to look at.
  EXPECT_EQ(PerfectHashMap<PackedFile>{}.find("/src/index.html"), nullptr);
}

TEST(PerfectHashMap, placement_is_deterministic) {
  const std::vector<std::string> keys = {"/a", "/b", "/c", "/d", "/e", "/f", "/g"};
  const Placement a = place_keys(keys);
  const Placement b = place_keys(keys);
  EXPECT_EQ(a.hash_key, b.hash_key);
  EXPECT_EQ(a.pairs, b.pairs);
  EXPECT_EQ(a.slots, b.slots);
  EXPECT_TRUE(place_keys({}).slots.empty());
}
